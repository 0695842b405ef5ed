#pragma once
// Reading DIR/sim.json: field helpers shared by the configuration parser and
// the parsers of device-program behaviours. A problem is raised as a
// ConfigFault naming the key path ("device_program.application[0].calls[1]:
// ..."); the configuration parser turns it into the error value.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ipu::sim::detail {

using nlohmann::json;

struct ConfigFault {
  std::string text;
};

[[noreturn]] void fail(const std::string& where, const std::string& what);

// A number given as a JSON integer or as text ("0x"-prefixed hexadecimal or
// decimal), at most `max`.
std::uint64_t number(const json& v, const std::string& where, std::uint64_t max);
std::uint32_t u32(const json& v, const std::string& where);

// Fails on any key of `object` that is not in `keys`.
void only_keys(const json& object, const std::string& where, std::initializer_list<std::string_view> keys);

std::string at(const std::string& where, std::string_view key);
std::string at(const std::string& where, std::size_t index);

const json* find(const json& object, std::string_view key);
const json& require(const json& object, const std::string& where, std::string_view key);
// A list under `key` (empty when absent).
const json& list(const json& object, const std::string& where, std::string_view key);

}  // namespace ipu::sim::detail
