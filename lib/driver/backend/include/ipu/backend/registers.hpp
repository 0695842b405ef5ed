#pragma once
// Configuration-space register map of the card (byte offsets into the 512 KiB
// configuration BAR; every register is 32 bits wide).

#include <cstdint>

namespace ipu::backend::reg {

inline constexpr std::uint32_t kConfigSpaceSize = 0x80000;
inline constexpr std::uint32_t kLastWordOffset = kConfigSpaceSize - 4;

inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;  // bit 8 of the control register
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kGs1 = 0x302C;
inline constexpr std::uint32_t kGs2 = 0x3030;
inline constexpr std::uint32_t kHspControl = 0x3044;
inline constexpr std::uint32_t kMarkMask = 0xFFFF;  // only the low 16 bits carry a mark

// Exchange-buffer groups: 8 registers each, 0x400 apart.
inline constexpr std::uint32_t kExchangeGroupA = 0x5404;
inline constexpr std::uint32_t kExchangeGroupB = 0x1B804;
inline constexpr std::uint32_t kExchangeGroupStride = 0x400;
inline constexpr std::uint32_t kExchangeGroupCount = 8;

// Per-tile control blocks.
inline constexpr std::uint32_t kTileBlockBase = 0x30000;
inline constexpr std::uint32_t kTileBlockSize = 0x40;
inline constexpr std::uint32_t kAddressableTiles = (kConfigSpaceSize - kTileBlockBase) / kTileBlockSize;  // 5120
inline constexpr std::uint32_t kContextsPerTile = 7;

// Registers of a tile control block (offsets inside the block).
inline constexpr std::uint32_t kContextState = 0x00;
inline constexpr std::uint32_t kStopRequest = 0x04;
inline constexpr std::uint32_t kTdiInstruction = 0x0C;
inline constexpr std::uint32_t kTdiContext = 0x10;
inline constexpr std::uint32_t kBreakControl = 0x14;
inline constexpr std::uint32_t kBreakOnSyncBit = 1U << 5;
inline constexpr std::uint32_t kRelease = 0x18;
inline constexpr std::uint32_t kTdiData = 0x1C;
inline constexpr std::uint32_t kTdiStatus = 0x20;
inline constexpr std::uint32_t kTdiStatusBusy = 1U << 3;
inline constexpr std::uint32_t kTdiStatusErrorMask = 0x7;
inline constexpr std::uint32_t kTdiCommand = 0x24;
inline constexpr std::uint32_t kTdiStart = 6;

// Block offset of `tile`, computed in 32 bits (tiles past the last block
// give offsets outside the configuration space).
constexpr std::uint32_t tile_block(std::uint32_t tile) { return kTileBlockBase + tile * kTileBlockSize; }

// Tile debug instruction words of the tile processor.
namespace tdi {
inline constexpr std::uint32_t kReadMRegister = 0x43008070;  // register index in bits 23..20
inline constexpr std::uint32_t kMRegisterShift = 20;
inline constexpr std::uint32_t kLoadStatus = 0x41000001;
inline constexpr std::uint32_t kLoadProgramCounter = 0x41000000;
inline constexpr std::uint32_t kLoadAddress = 0x41010070;
inline constexpr std::uint32_t kLoadWord = 0x01F01000;
}  // namespace tdi

// Tile SRAM window reachable through the debug interface.
inline constexpr std::uint32_t kTileMemoryBegin = 0x4C000;
inline constexpr std::uint32_t kTileMemoryEnd = 0xE8000;

}  // namespace ipu::backend::reg
