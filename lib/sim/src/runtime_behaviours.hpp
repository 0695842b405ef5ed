#pragma once
// Application behaviours that the run commands need from the device: a
// checkpoint (completion points, traps, stalls) and an output application
// that fills a host page and counts the GS2 credits it receives.

#include <memory>
#include <string>

#include "ipu/sim/program.hpp"
#include "json_fields.hpp"

namespace ipu::sim::detail {

std::unique_ptr<Behaviour> parse_checkpoint(const json& object, const std::string& where);
std::unique_ptr<Behaviour> parse_output(const json& object, const std::string& where);

}  // namespace ipu::sim::detail
