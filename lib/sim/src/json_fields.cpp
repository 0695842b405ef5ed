/*
 * Reads typed fields out of nlohmann JSON objects for the configuration and behaviour parsers, and
 * throws every problem as a ConfigFault whose text begins with the key path. Callers extend that
 * path with the two at overloads as they descend, so at("a", "b") gives "a.b" and at("calls", 1)
 * gives "calls[1]", and a fault names the exact field.
 */
#include "json_fields.hpp"

#include <charconv>

#include <fmt/format.h>

namespace ipu::sim::detail {

void fail(const std::string& where, const std::string& what) {
  // An empty path gives the bare message; otherwise the text is "path: message".
  throw ConfigFault{where.empty() ? what : where + ": " + what};
}

std::uint64_t number(const json& v, const std::string& where, std::uint64_t max) {
  std::uint64_t out = 0;
  // nlohmann stores a non-negative JSON integer as unsigned, so only negative integers reach the
  // next branch; floats, booleans and null fall through to the last one.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    fail(where, "must not be negative");
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string_view digits = s;
    int base = 10;
    // from_chars does not accept the prefix itself, so it is stripped first: "0x1F" gives 31,
    // while "0x", "12a", "-5" and values past 64 bits all fail.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      fail(where, fmt::format("\"{}\" is not a number", s));
    }
  } else {
    fail(where, "must be a number");
  }
  // The bound applies to JSON integers and text alike.
  if (out > max) fail(where, fmt::format("{} is out of range (at most {})", out, max));
  return out;
}

std::uint32_t u32(const json& v, const std::string& where) {
  return static_cast<std::uint32_t>(number(v, where, 0xFFFFFFFFULL));
}

void only_keys(const json& object, const std::string& where, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) fail(where, "must be an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || key == k;
    if (!known) fail(where, fmt::format("unknown key \"{}\"", key));
  }
}

std::string at(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}
std::string at(const std::string& where, std::size_t index) { return fmt::format("{}[{}]", where, index); }

const json* find(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json& require(const json& object, const std::string& where, std::string_view key) {
  const json* v = find(object, key);
  if (v == nullptr) fail(where, fmt::format("missing key \"{}\"", key));
  return *v;
}

const json& list(const json& object, const std::string& where, std::string_view key) {
  // A function-local static, so the reference returned for an absent key stays valid after the
  // call.
  static const json empty = json::array();
  const json* v = find(object, key);
  if (v == nullptr) return empty;
  if (!v->is_array()) fail(at(where, key), "must be a list");
  return *v;
}

}  // namespace ipu::sim::detail
