/*
 * Checks that every ExchangeError factory gives its expected display message and debug form with
 * an empty cause chain. It also checks that wrapping one in `support::Error::context` keeps the
 * context text as the top-level message and turns the exchange message into the only cause.
 */
#include <gtest/gtest.h>

#include "ipu/exchange/error.hpp"
#include "ipu/support/error.hpp"

namespace ex = ipu::exchange;
using ex::ExchangeError;

// Checked at compile time, so a type that stops modelling ChainedError breaks the build instead of
// failing a test.
static_assert(ipu::support::ChainedError<ExchangeError>);

TEST(ExchangeError, DisplayAndDebugForms) {
  struct Case {
    ExchangeError error;
    const char* message;
    const char* debug;
  };
  // The address case shows the two forms use different bases: the message prints 0x58002 in hex
  // and the debug form prints the same value in decimal, 360450.
  const Case cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("plan offset range"), "exchange schedule is not encodable: plan offset range",
       "Schedule(\"plan offset range\")"},
      {ExchangeError::address(0x58002), "tile address 0x58002 is not encodable", "Address(360450)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_TRUE(c.error.causes().empty());
  }
}

TEST(ExchangeError, BecomesTopLevelErrorWithoutCauses) {
  auto top = ipu::support::Error::context("lowering", ExchangeError::address(0xABC));
  EXPECT_EQ(top.message(), "lowering");
  // The message prints the address as lowercase hex, so 0xABC appears as "0xabc".
  EXPECT_EQ(top.causes(), std::vector<std::string>{"tile address 0xabc is not encodable"});
}
