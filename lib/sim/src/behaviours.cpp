/*
 * Turns each configured application entry into a Behaviour. make_behaviours parses every entry's
 * JSON text and passes it to parse_behaviour, which looks up the object's "kind" in the kind table
 * and calls that kind's parser. A ConfigFault or JSON error ends the work and comes back as the
 * error text.
 */
#include "behaviours.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace ipu::sim::detail {

namespace {

struct Kind {
  std::string_view name;
  BehaviourParser parse;
};

// Every behaviour kind, by its "kind" name.
constexpr std::array<Kind, 1> kKinds = {{
    {"host-exchange", parse_host_exchange_behaviour},
}};

}  // namespace

std::unique_ptr<Behaviour> parse_behaviour(const json& object, const std::string& where) {
  const json& kind = require(object, where, "kind");
  if (!kind.is_string()) fail(at(where, "kind"), "must be a behaviour name");
  const std::string& name = kind.get_ref<const std::string&>();
  for (const Kind& k : kKinds) {
    if (k.name == name) return k.parse(object, where);
  }
  std::string known;
  // Builds the list of known names for the message, with a comma before every name but the first,
  // e.g. "host-exchange".
  for (const Kind& k : kKinds) known += fmt::format("{}\"{}\"", known.empty() ? "" : ", ", k.name);
  fail(at(where, "kind"), fmt::format("unknown behaviour \"{}\" (known: {})", name, known));
}

std::expected<std::vector<std::unique_ptr<Behaviour>>, std::string> make_behaviours(const DeviceProgramConfig& config) {
  std::vector<std::unique_ptr<Behaviour>> out;
  try {
    for (const BehaviourEntry& entry : config.application) {
      // The first failing entry ends the loop, and the behaviours already built in out are dropped
      // with it.
      out.push_back(parse_behaviour(json::parse(entry.json), entry.where));
    }
  } catch (const ConfigFault& f) {
    return std::unexpected(f.text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace ipu::sim::detail
