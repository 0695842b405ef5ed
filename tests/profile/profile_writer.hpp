#pragma once
// Builds cycle and memory profile files from readable descriptions, for
// tests (texts are written byte for byte, so invalid UTF-8 can be fed in).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipu/profile/scan.hpp"

namespace ipu::test::profile {

struct Step {
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::uint16_t kind = 1;  // 0 exchange, 1 compute, 2 synchronization, 3 idle
  std::string operation;
  std::string kernel;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::uint32_t step_value = 0;
};

struct Sample {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  Step step;
};

struct Tile {
  std::uint32_t physical_tile = 0;
  std::vector<Sample> samples;
};

struct CycleProfile {
  std::uint32_t version = 1;
  std::uint64_t clock_hz = 1'000'000'000;
  std::vector<Tile> tiles;
};

struct Region {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::optional<std::uint64_t> tensor;
  std::uint64_t live_start = 0;
  std::uint64_t live_end = 0;
  std::string category;
  std::string name;
};

struct TileMemory {
  std::uint32_t logical_tile = 0;
  std::uint32_t physical_tile = 0;
  std::vector<Region> regions;
};

struct MemoryProfile {
  std::uint32_t version = 1;
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
  std::vector<TileMemory> tiles;
};

// The file bytes (standard stream framing, unpacked). With
// `segment_words`, the message is built in segments of that many words, so
// that most objects are reached through far pointers.
std::vector<std::uint8_t> encode(const CycleProfile& profile, unsigned segment_words = 0);
std::vector<std::uint8_t> encode(const MemoryProfile& profile);

// A one-segment message whose root is a struct without data or pointers.
std::vector<std::uint8_t> empty_root_message();

// What a scan of `bytes` with the given reader hands to its visitor (tiles,
// samples, steps with their texts and text numbers, which samples share a
// stored step), then its result or its failure: two readers that agree on
// it agree on everything a command can see.
std::string scan_transcript(const std::vector<std::uint8_t>& bytes, ipu::profile::ScanReader reader);

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace ipu::test::profile
