#pragma once
// Exception class of a tile context, taken from bits 7..4 of its status word.

#include <cstdint>
#include <string_view>

namespace ipu::driver {

class TileException {
 public:
  enum Code : std::uint8_t {
    None = 0,
    RetirementBreak = 1,
    PatchedBreak0 = 2,
    PatchedBreak1 = 3,
    BreakOnSync = 4,
    FloatingPoint = 5,
    MemoryConflict = 6,
    InvalidExchangeConfiguration = 7,
    InvalidMemoryAddress = 8,
    InvalidOperand = 9,
    InvalidProgramCounter = 10,
    DataBreak = 11,
    InvalidInstruction = 12,
    ExchangeError = 13,
    MemoryError = 14,
    InstructionBreak = 15,
  };

  constexpr TileException(Code code = None) : code_(code) {}

  // Every status word decodes: (status >> 4) & 0xF.
  static constexpr TileException from_status(std::uint32_t status) {
    return TileException(static_cast<Code>((status >> 4) & 0xF));
  }

  constexpr Code code() const { return code_; }
  // Display form: the hardware name, e.g. "TEXCPT_INVALID_ADDR".
  std::string_view display() const;
  // Debug form: the variant name, e.g. "InvalidMemoryAddress".
  std::string_view variant_name() const;

  constexpr bool operator==(const TileException&) const = default;

 private:
  Code code_;
};

}  // namespace ipu::driver
