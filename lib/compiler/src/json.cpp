/*
 * Turns the compiler's options, layouts, allocations, transfers, kernel commands, phases,
 * schedules and lowered exchange phases into Json, with one to_json overload per type. A field
 * that holds one of these types is converted by the matching overload when it is placed into a
 * Json value. Enum-like values become their name strings. Variant-like values become either a bare
 * string, for the alternative without fields, or a one-key object that names the alternative and
 * wraps its fields. Absent optionals and null pointers become Json null, so every key is always
 * present. plan_document is the outermost call and puts the schedule and the lowered exchange
 * phases side by side under "schedule" and "exchange".
 */
#include "ipu/compiler/json.hpp"

namespace ipu::compiler {

namespace {
// Builds the one-key shape shared by the variant serializers: name "HomeAlias" with fields
// {"source": 3} gives {"HomeAlias": {"source": 3}}.
Json variant_object(const char* name, Json fields) {
  Json object = Json::object();
  object[name] = std::move(fields);
  return object;
}
}  // namespace

void to_json(Json& j, const SramRegion& region) { j = Json{{"end", region.end}, {"start", region.start}}; }

void to_json(Json& j, const CompilerOptions& options) {
  j = Json{
      {"home_regions", options.home_regions}, {"staging_region", options.staging_region}, {"tiles", options.tiles}};
}

// Written as the name from sharding_name, e.g. "Rows", not as the enum's number.
void to_json(Json& j, Sharding sharding) { j = std::string(sharding_name(sharding)); }

void to_json(Json& j, const Layout& layout) {
  j = Json{{"alignment", layout.alignment},
           {"sharding", layout.sharding},
           {"tensor", layout.tensor},
           {"tiles", layout.tiles}};
}

// Only HomeAlias and ExchangeStaging carry fields; anything else is written as the bare string
// "Home", so a reader must accept both a string and an object under "kind".
void to_json(Json& j, const AllocationKind& kind) {
  if (const auto* alias = kind.get_if<AllocationKind::HomeAlias>()) {
    j = variant_object("HomeAlias", Json{{"source", alias->source}});
  } else if (const auto* staging = kind.get_if<AllocationKind::ExchangeStaging>()) {
    j = variant_object("ExchangeStaging", Json{{"phase", staging->phase}});
  } else {
    j = "Home";
  }
}

void to_json(Json& j, const Allocation& a) {
  j = Json{{"address", a.address},
           {"kind", a.kind},
           {"live_from", a.live_from},
           {"live_until", a.live_until},
           {"size", a.size},
           {"tensor", a.tensor},
           {"tile", a.tile}};
}

void to_json(Json& j, const Transfer& t) {
  j = Json{{"bytes", t.bytes},
           {"destination_tile", t.destination_tile},
           {"source_tile", t.source_tile},
           {"staging_address", t.staging_address ? Json(*t.staging_address) : Json(nullptr)},
           {"tensor", t.tensor}};
}

void to_json(Json& j, const KernelAbi& abi) {
  // Only the Pace alternative is spelled out; every other ABI value is written as "Generic".
  if (const auto* pace = std::get_if<KernelAbi::Pace>(&abi.value)) {
    j = variant_object("Pace", Json{{"access_tail_bytes", pace->access_tail_bytes},
                                    {"interleaved_right", pace->interleaved_right},
                                    {"operand_bytes", pace->operand_bytes}});
  } else {
    j = "Generic";
  }
}

void to_json(Json& j, const SpecializationKey& key) {
  j = Json{{"abi", key.abi},   {"alignment", key.alignment}, {"operation", key.operation},
           {"role", key.role}, {"shape", key.shape},         {"worker_count", key.worker_count}};
}

void to_json(Json& j, const KernelCommand& command) {
  // Starting from an empty object means a command with no metadata gives {} rather than null; each
  // metadata entry becomes one key.
  Json metadata = Json::object();
  for (const auto& [key, value] : command.metadata) metadata[key] = value;
  j = Json{{"arguments", command.arguments},
           {"inputs", command.inputs},
           {"metadata", std::move(metadata)},
           {"output", command.output},
           {"specialization", command.specialization ? Json(*command.specialization) : Json(nullptr)},
           {"tile", command.tile}};
}

void to_json(Json& j, const Phase& phase) {
  if (const auto* exchange = phase.exchange()) {
    j = variant_object("Exchange", Json{{"transfers", exchange->transfers}});
  } else {
    // A phase that is not an exchange is read as the Compute alternative.
    const auto& compute = std::get<Phase::Compute>(phase.value);
    Json commands = Json::array();
    // Empty command slots stay in the array as null, so positions still match command indices.
    for (const auto& command : compute.commands) commands.push_back(command ? Json(*command) : Json(nullptr));
    j = variant_object("Compute", Json{{"commands", std::move(commands)}, {"op", compute.op}});
  }
}

void to_json(Json& j, const Schedule& schedule) {
  // Each list is built element by element through the overloads above and keeps the schedule's
  // order.
  Json phases = Json::array();
  for (const Phase& phase : schedule.phases) phases.push_back(phase);
  Json allocations = Json::array();
  for (const Allocation& a : schedule.allocations) allocations.push_back(a);
  Json layouts = Json::array();
  for (const Layout& layout : schedule.layouts) layouts.push_back(layout);
  j = Json{{"allocations", std::move(allocations)},
           {"layouts", std::move(layouts)},
           {"peak_sram", tile_map_json(schedule.peak_sram)},
           {"phases", std::move(phases)},
           {"tile_count", schedule.tile_count}};
}

void to_json(Json& j, ExchangeAddressing addressing) { j = std::string(addressing_name(addressing)); }

void to_json(Json& j, const ExchangeCost& cost) {
  j = Json{{"estimated_cycles", cost.estimated_cycles},
           {"launches", cost.launches},
           {"payload_words", cost.payload_words}};
}

void to_json(Json& j, const LoweredExchangeGroup& group) {
  j = Json{{"addressing", group.addressing},
           {"bytes", group.bytes},
           {"destination_tiles", group.destination_tiles},
           {"receivers", group.receivers},
           {"sender", group.sender},
           {"source_tile", group.source_tile},
           {"tensor", group.tensor}};
}

void to_json(Json& j, const LoweredExchangeEpoch& epoch) {
  Json groups = Json::array();
  for (const LoweredExchangeGroup& group : epoch.groups) groups.push_back(group);
  j = Json{{"cost", epoch.cost}, {"groups", std::move(groups)}, {"tile_rows", tile_map_json(epoch.tile_rows)}};
}

void to_json(Json& j, const LoweredExchangePhase& phase) {
  Json epochs = Json::array();
  for (const LoweredExchangeEpoch& epoch : phase.epochs) epochs.push_back(epoch);
  j = Json{{"cost", phase.cost}, {"epochs", std::move(epochs)}, {"phase", phase.phase}};
}

Json plan_document(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchange) {
  Json phases = Json::array();
  for (const LoweredExchangePhase& phase : exchange) phases.push_back(phase);
  return Json{{"exchange", std::move(phases)}, {"schedule", schedule}};
}

}  // namespace ipu::compiler
