#pragma once
// ExchangeError: the error type of the exchange code generator.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ipu::exchange {

// Largest number of 32-bit words one exchange carries.
inline constexpr std::uint32_t kMaxCount = 4148;

// One failure of an exchange operation. The kinds, in order, and their
// display texts:
//
//   Tile(logical)     "logical tile {} is out of range"
//   DuplicateTile     "exchange endpoints must be distinct"
//   Count(words)      "exchange count {} is outside 1..=4148"
//   ReceiverSet       "invalid multicast receiver set"
//   Schedule(reason)  "exchange schedule is not encodable: {reason}"
//   Address(address)  "tile address 0x{lowercase hex} is not encodable"
//   HostPacket        "host exchange address or length is not encodable"
//
// `Schedule` reasons are fixed texts (string literals with static storage);
// `HostPacket` is never produced by this library but belongs to the type so
// that host-exchange encoders can report through it.
//
// Satisfies `support::ChainedError` (message() / causes(); no causes).
class ExchangeError {
 public:
  enum class Kind : std::uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

  static ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical, {}}; }
  static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  static ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  // `reason` must outlive every copy of the error (use a string literal).
  static ExchangeError schedule(std::string_view reason) { return {Kind::Schedule, 0, reason}; }
  static ExchangeError address(std::uint32_t address) { return {Kind::Address, address, {}}; }
  static ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  Kind kind() const { return kind_; }
  // The numeric payload of Tile, Count and Address; 0 for the other kinds.
  std::uint32_t value() const { return value_; }
  // The reason of a Schedule error; empty for the other kinds.
  std::string_view reason() const { return reason_; }

  // Display text (see above).
  std::string message() const;
  std::vector<std::string> causes() const { return {}; }
  // Debug form: the kind's name with its payload, for example `Tile(1472)`,
  // `DuplicateTile`, `Schedule("plan offset range")`, `Address(360450)`.
  std::string debug() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  ExchangeError(Kind kind, std::uint32_t value, std::string_view reason)
      : kind_(kind), value_(value), reason_(reason) {}

  Kind kind_;
  std::uint32_t value_;
  std::string_view reason_;
};

// Name of a kind as in the debug form ("Tile", "DuplicateTile", ...).
std::string_view kind_name(ExchangeError::Kind kind);

}  // namespace ipu::exchange
