#pragma once
// The application behaviours a sim.json can choose ("device_program":
// {"application": [{"kind": ..., ...}]}). Each kind has a parser that reads
// its JSON object (raising ConfigFault with the key path) and returns the
// behaviour. To add a kind: write its behaviour and parser in a file of its
// own and add one line to the table in behaviours.cpp.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ipu/sim/config.hpp"
#include "ipu/sim/program.hpp"
#include "json_fields.hpp"

namespace ipu::sim::detail {

using BehaviourParser = std::unique_ptr<Behaviour> (*)(const json& object, const std::string& where);

// Parses one behaviour object; raises ConfigFault.
std::unique_ptr<Behaviour> parse_behaviour(const json& object, const std::string& where);

// The behaviours of a configuration, in order.
std::expected<std::vector<std::unique_ptr<Behaviour>>, std::string> make_behaviours(const DeviceProgramConfig& config);

// The kinds, one file each.
std::unique_ptr<Behaviour> parse_host_exchange_behaviour(const json& object, const std::string& where);  // host_exchange_behaviour.cpp

}  // namespace ipu::sim::detail
