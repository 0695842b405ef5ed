/*
 * Turns an ExchangeError into text in two forms: message() gives a sentence with the value or
 * reason, and debug() gives Kind(value), Schedule("reason") or the bare kind name. Both build on
 * kind_name.
 */
#include "ipu/exchange/error.hpp"

#include <fmt/format.h>

namespace ipu::exchange {

std::string_view kind_name(ExchangeError::Kind kind) {
  switch (kind) {
    case ExchangeError::Kind::Tile: return "Tile";
    case ExchangeError::Kind::DuplicateTile: return "DuplicateTile";
    case ExchangeError::Kind::Count: return "Count";
    case ExchangeError::Kind::ReceiverSet: return "ReceiverSet";
    case ExchangeError::Kind::Schedule: return "Schedule";
    case ExchangeError::Kind::Address: return "Address";
    case ExchangeError::Kind::HostPacket: return "HostPacket";
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer.
  return "Unknown";
}

std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::Tile: return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile: return "exchange endpoints must be distinct";
    case Kind::Count: return fmt::format("exchange count {} is outside 1..={}", value_, kMaxCount);
    case Kind::ReceiverSet: return "invalid multicast receiver set";
    case Kind::Schedule: return fmt::format("exchange schedule is not encodable: {}", reason_);
    case Kind::Address: return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket: return "host exchange address or length is not encodable";
  }
  return "unknown exchange error";
}

std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile:
    case Kind::Count:
    case Kind::Address: return fmt::format("{}({})", kind_name(kind_), value_);
    case Kind::Schedule: return fmt::format("Schedule(\"{}\")", reason_);
    // DuplicateTile, ReceiverSet and HostPacket carry no value or reason, so only the name is
    // printed.
    default: return std::string(kind_name(kind_));
  }
}

}  // namespace ipu::exchange
