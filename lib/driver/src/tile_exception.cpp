/*
 * Names a tile exception code through two parallel 16-entry tables, one of display names and one
 * of variant names. Both tables are indexed by the code's low four bits, so every code value,
 * including those above 15, yields a name, and one index names the same exception in both tables.
 */
#include "ipu/driver/tile_exception.hpp"

#include <array>

namespace ipu::driver {

namespace {
// Position equals the code value, and this table must stay aligned entry for entry with kVariant.
constexpr std::array<std::string_view, 16> kDisplay = {
    "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
    "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
    "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
    "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
};
constexpr std::array<std::string_view, 16> kVariant = {
    "None",          "RetirementBreak", "PatchedBreak0",          "PatchedBreak1",
    "BreakOnSync",   "FloatingPoint",   "MemoryConflict",         "InvalidExchangeConfiguration",
    "InvalidMemoryAddress", "InvalidOperand", "InvalidProgramCounter", "DataBreak",
    "InvalidInstruction",   "ExchangeError",  "MemoryError",           "InstructionBreak",
};
}  // namespace

std::string_view TileException::display() const { return kDisplay[code_ & 0xF]; }

std::string_view TileException::variant_name() const { return kVariant[code_ & 0xF]; }

}  // namespace ipu::driver
