// The kernel-driver backend on a machine without the card: each failing
// step of open is reported with its operation and the system error.

#include <gtest/gtest.h>

#include <filesystem>

#include "ipu/driver/device.hpp"
#include "ipu/support/io.hpp"
#include "temp_dir.hpp"

using ipu::driver::Device;

TEST(KernelBackend, ReportsOpenMapAndAttachFailures) {
  ipu::test::TempDir dir;
  // A regular file maps like the BAR but answers no ioctl.
  const auto bar = dir / "bar";
  ASSERT_TRUE(ipu::support::write_file(bar, std::string(0x80000, '\0')));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "ipu0").string(), "open IPU device: No such file or directory (os error 2)"},
      {"/dev/null", "map configuration BAR: No such device (os error 19)"},
      {bar.string(), "attach IPU: Inappropriate ioctl for device (os error 25)"},
      {std::string("/dev/ipu0\0x", 11), "invalid device data: NUL in path"},
  };
  for (const auto& c : cases) {
    auto device = Device::open(c.path);
    ASSERT_FALSE(device) << c.path;
    EXPECT_EQ(device.error().message(), c.message);
  }
  if (!std::filesystem::exists("/dev/ipu0")) {
    EXPECT_EQ(Device::open("/dev/ipu0").error().message(), "open IPU device: No such file or directory (os error 2)");
  }
}
