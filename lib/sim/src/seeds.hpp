#pragma once
// Context and SRAM descriptions as sim.json writes them (the forms of the
// power-on section), for behaviours that set contexts or store words.

#include <string>

#include "ipu/sim/config.hpp"
#include "json_fields.hpp"

namespace ipu::sim::detail {

// {"tile", "context", "state", "status" | "exception", "pc", "m"}.
ContextSeed parse_context_seed(const json& object, const std::string& where);
// {"tile", "address", "words"}.
SramSeed parse_sram_seed(const json& object, const std::string& where);

}  // namespace ipu::sim::detail
