#pragma once
// Tests run the simulated chip strict: the first host protocol error fails
// the host action, so a command that breaks the protocol cannot pass.

#include <string>

namespace ipu::test {

// `text` (a sim.json object) with "strict": true added unless it says
// otherwise; anything that is not an object is left alone.
inline std::string strict_sim_json(const std::string& text) {
  const auto open = text.find_first_not_of(" \t\r\n");
  if (open == std::string::npos || text[open] != '{' || text.find("\"strict\"") != std::string::npos) return text;
  const auto next = text.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string::npos && text[next] == '}';
  return text.substr(0, open + 1) + (empty ? "\"strict\": true" : "\"strict\": true, ") + text.substr(open + 1);
}

}  // namespace ipu::test
