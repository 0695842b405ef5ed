#pragma once
// JSON form of the compiler's records. Objects use the record's field names
// as keys, kept in byte-wise order; variants without fields are strings of
// their name, variants with fields are {"Name": {fields}}; tile-keyed maps
// are objects keyed by the decimal tile number.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ipu/compiler/layout.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

// Keys of a json object are ordered byte-wise, as the documents require.
using Json = nlohmann::json;

// A map keyed by tile as an object keyed by the decimal tile number.
template <typename T>
Json tile_map_json(const std::map<TileId, T>& map) {
  Json object = Json::object();
  for (const auto& [tile, value] : map) object[std::to_string(tile)] = value;
  return object;
}

void to_json(Json& j, const SramRegion& region);
void to_json(Json& j, const CompilerOptions& options);
void to_json(Json& j, Sharding sharding);
void to_json(Json& j, const Layout& layout);
void to_json(Json& j, const AllocationKind& kind);
void to_json(Json& j, const Allocation& allocation);
void to_json(Json& j, const Transfer& transfer);
void to_json(Json& j, const KernelAbi& abi);
void to_json(Json& j, const SpecializationKey& key);
void to_json(Json& j, const KernelCommand& command);
void to_json(Json& j, const Phase& phase);
void to_json(Json& j, const Schedule& schedule);
void to_json(Json& j, ExchangeAddressing addressing);
void to_json(Json& j, const ExchangeCost& cost);
void to_json(Json& j, const LoweredExchangeGroup& group);
void to_json(Json& j, const LoweredExchangeEpoch& epoch);
void to_json(Json& j, const LoweredExchangePhase& phase);

// The plan document: {"exchange": [lowered phases], "schedule": schedule}.
Json plan_document(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchange);

}  // namespace ipu::compiler
