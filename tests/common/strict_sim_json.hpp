#pragma once
// Tests run the simulated chip strict: the first host protocol error fails
// the host action, so a command that breaks the protocol cannot pass.

#include <string>

namespace ipu::test {

// `text` (a sim.json object) with "strict": `strict` added unless it says
// already; anything that is not an object is left alone.
inline std::string strict_sim_json(const std::string& text, bool strict = true) {
  const auto open = text.find_first_not_of(" \t\r\n");
  if (open == std::string::npos || text[open] != '{' || text.find("\"strict\"") != std::string::npos) return text;
  const auto next = text.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string::npos && text[next] == '}';
  const std::string key = strict ? "\"strict\": true" : "\"strict\": false";
  return text.substr(0, open + 1) + (empty ? key : key + ", ") + text.substr(open + 1);
}

// For tests whose chip records a host error on purpose and then goes on:
// the host error is only recorded.
inline std::string lenient_sim_json(const std::string& text) { return strict_sim_json(text, false); }

}  // namespace ipu::test
