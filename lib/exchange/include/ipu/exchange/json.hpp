#pragma once
// JSON forms of exchange programs and plans (nlohmann::json).
//
// Programs are arrays of numbers; records are objects with alphabetical keys:
//   PointToPointPlan -> {"receiver": [...], "sender": [...]}
//   MulticastPlan    -> {"receivers": [[...], ...], "sender": [...]}
// The functions are found by nlohmann::json through argument-dependent lookup,
// so `nlohmann::json j = plan;` works.

#include <nlohmann/json.hpp>
#include <span>

#include "ipu/exchange/builder.hpp"
#include "ipu/exchange/program.hpp"

namespace ipu::exchange {

inline nlohmann::json program_json(std::span<const Word> words) {
  auto array = nlohmann::json::array();
  for (Word w : words) array.push_back(w);
  return array;
}

inline void to_json(nlohmann::json& j, const PointToPointPlan& plan) {
  j = nlohmann::json::object();
  j["receiver"] = program_json(plan.receiver);
  j["sender"] = program_json(plan.sender);
}

inline void to_json(nlohmann::json& j, const MulticastPlan& plan) {
  j = nlohmann::json::object();
  auto receivers = nlohmann::json::array();
  for (const Row& row : plan.receivers) receivers.push_back(program_json(row));
  j["receivers"] = std::move(receivers);
  j["sender"] = program_json(plan.sender);
}

}  // namespace ipu::exchange
