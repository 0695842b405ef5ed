#pragma once
// The error type of the graph compiler: a graph error, a memory planning
// error, or a failure of the exchange code generator carried as the cause.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipu/support/error.hpp"

namespace ipu::compiler {

// What the compiler keeps of an exchange code generator error: its display
// text, its own causes and its debug form.
struct ExchangeFailure {
  std::string message;
  std::vector<std::string> causes;
  std::string debug;

  friend bool operator==(const ExchangeFailure&, const ExchangeFailure&) = default;
};

namespace detail {
template <typename E>
concept HasDebugForm = requires(const E& e) {
  { e.debug() } -> std::convertible_to<std::string>;
};
}  // namespace detail

class CompileError {
 public:
  enum class Kind : std::uint8_t { Graph, Memory, Exchange };

  static CompileError graph(std::string message) { return CompileError(Kind::Graph, std::move(message), {}); }
  static CompileError memory(std::string message) { return CompileError(Kind::Memory, std::move(message), {}); }
  static CompileError exchange(ExchangeFailure failure) {
    std::string detail = failure.message;
    return CompileError(Kind::Exchange, std::move(detail), std::move(failure));
  }
  // Wraps any chained error of the exchange code generator.
  template <support::ChainedError E>
  static CompileError exchange(const E& e) {
    ExchangeFailure failure{std::string(e.message()), e.causes(), {}};
    if constexpr (detail::HasDebugForm<E>) {
      failure.debug = std::string(e.debug());
    } else {
      failure.debug = failure.message;
    }
    return exchange(std::move(failure));
  }

  Kind kind() const { return kind_; }
  // The payload text: the message of a Graph or Memory error, the display
  // text of the wrapped error for Exchange.
  const std::string& detail() const { return detail_; }
  // The wrapped exchange error (the source); null for Graph and Memory.
  const ExchangeFailure* source() const { return kind_ == Kind::Exchange ? &exchange_ : nullptr; }

  // Display text, e.g. "invalid graph: graph has no outputs".
  std::string message() const;
  // The chain below this error: the wrapped exchange error and its causes.
  std::vector<std::string> causes() const;
  // Variant name with its payload, e.g. Graph("graph has no outputs").
  std::string debug() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string detail, ExchangeFailure exchange)
      : kind_(kind), detail_(std::move(detail)), exchange_(std::move(exchange)) {}

  Kind kind_;
  std::string detail_;
  ExchangeFailure exchange_;
};

static_assert(support::ChainedError<CompileError>);

}  // namespace ipu::compiler
