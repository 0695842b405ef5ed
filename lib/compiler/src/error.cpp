/*
 * Renders a CompileError as a user message, a cause chain and a debug string by switching on its
 * kind. Graph and Memory errors carry a text detail, while Exchange errors carry a nested message,
 * its causes and a prebuilt debug text.
 */
#include "ipu/compiler/error.hpp"

#include <fmt/format.h>

namespace ipu::compiler {

namespace {
// Quoted and escaped like a debug string: "a \"b\"".
std::string quoted(const std::string& text) {
  // Only quote, backslash, newline, tab and carriage return are escaped; every other byte, control
  // bytes included, is copied as is. For example, a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}
}  // namespace

std::string CompileError::message() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("invalid graph: {}", detail_);
    case Kind::Memory:
      return fmt::format("SRAM allocation failed: {}", detail_);
    case Kind::Exchange:
      return fmt::format("exchange lowering failed: {}", detail_);
  }
  // Reached only when the kind holds a value outside the three cases.
  return detail_;
}

std::vector<std::string> CompileError::causes() const {
  // Only exchange errors have a chain. It holds their own message first, then their causes in
  // order; every other kind returns an empty list.
  if (kind_ != Kind::Exchange) return {};
  std::vector<std::string> chain;
  chain.reserve(exchange_.causes.size() + 1);
  chain.push_back(exchange_.message);
  chain.insert(chain.end(), exchange_.causes.begin(), exchange_.causes.end());
  return chain;
}

std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("Graph({})", quoted(detail_));
    case Kind::Memory:
      return fmt::format("Memory({})", quoted(detail_));
    case Kind::Exchange:
      // The exchange error's debug text is inserted as it is, without quoting.
      return fmt::format("Exchange({})", exchange_.debug);
  }
  return detail_;
}

}  // namespace ipu::compiler
