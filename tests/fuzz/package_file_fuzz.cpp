// Package files: read (framing, schema, digests, validation), then a write
// of what was read must read back and write again byte for byte.

#include <cstdlib>

#include "fuzz_support.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/file_handle.hpp"
#include "package_fixtures.hpp"

namespace {

using ipu::fuzz::Bytes;
using ipu::package::Application;

Bytes encode(const Application& app) {
  int fd = ipu::fuzz::memory_file({});
  if (fd < 0) std::abort();
  int keep = ::dup(fd);
  auto written = app.write(ipu::support::FileHandle(fd));
  if (!written) std::abort();  // an application that was read is writable
  Bytes bytes = ipu::fuzz::read_back(keep);
  ::close(keep);
  return bytes;
}

ipu::fuzz::Seeds seeds() {
  return {{"single", encode(ipu::test::single_tile_application(3, 64))},
          {"chip", encode(ipu::test::chip_application(4, 256, 32))},
          {"rich", encode(ipu::test::rich_application())}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto app = Application::read_bytes({data, size});
  if (!app) return 0;
  const Bytes first = encode(*app);
  auto again = Application::read_bytes(first);
  if (!again) std::abort();
  if (encode(*again) != first) std::abort();
  return 0;
}
