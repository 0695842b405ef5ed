/*
 * Checks each DriverError kind in three renderings: its display message, its cause chain and its
 * debug form. It then checks how an I/O error reads in the front end's report and how a nested
 * timeout message reads. A static assertion also requires DriverError to meet the ChainedError
 * concept.
 */
#include <gtest/gtest.h>

#include "ipu/driver/error.hpp"

using ipu::driver::DriverError;
using ipu::support::Error;

namespace {
// A stand-in for a library error with a cause chain.
struct ChainedStub {
  // A fixed message and cause list let the package case check that a wrapped error's message comes
  // before its causes.
  std::string message() const { return "tile 3 image is empty"; }
  std::vector<std::string> causes() const { return {"segment 0", "blob 1"}; }
};
}  // namespace

// Compilation fails if DriverError does not meet the concept.
static_assert(ipu::support::ChainedError<DriverError>);

TEST(DriverError, DisplayCausesAndDebugForms) {
  struct Case {
    DriverError error;
    std::string display;
    std::vector<std::string> causes;
    std::string debug;
  };
  const Case cases[] = {
      {DriverError::io("attach IPU", 5, "ioctl"), "attach IPU: Input/output error (os error 5)",
       {"Input/output error (os error 5)"},
       R"(Io { operation: "attach IPU", source: Os { code: 5, message: "Input/output error" } })"},
      {DriverError::invalid("NUL in path"), "invalid device data: NUL in path", {}, R"(Invalid("NUL in path"))"},
      {DriverError::timeout("stopping tile context"), "device timeout: stopping tile context", {},
       R"(Timeout("stopping tile context"))"},
      {DriverError::elf("bad \"magic\""), "ELF error: bad \"magic\"", {"bad \"magic\""},
       R"(Elf("bad \"magic\""))"},
      {DriverError::package(ChainedStub{}), "package error: tile 3 image is empty",
       {"tile 3 image is empty", "segment 0", "blob 1"}, R"(Package("tile 3 image is empty"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.causes(), c.causes);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The front end's error report shows the chain.
  const Error e = Error::from(DriverError::io("open IPU device", 2));
  EXPECT_EQ(e.report(),
            "Error: open IPU device: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  // Nested timeouts read as the loader reports them.
  const auto inner = DriverError::timeout("HSP register 0x302c: expected 0, observed 1");
  // timeout always adds its prefix, so embedding an inner timeout's message repeats "device
  // timeout:".
  EXPECT_EQ(DriverError::timeout("bootloader batch 3: " + inner.message()).message(),
            "device timeout: bootloader batch 3: device timeout: HSP register 0x302c: expected 0, observed 1");
}
