// Legacy IPUIMG images and host manifests, as package-import-ipuimg reads
// them: the input is an image, the separator line and a manifest. An
// imported application with the manifest's host exchange that validates must
// also write.

#include <cstdlib>

#include "fuzz_support.hpp"
#include "handlers/host_manifest.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/file_handle.hpp"
#include "ipu/support/text.hpp"
#include "ipuimg_writer.hpp"

namespace {

constexpr std::string_view kSeparator = "\n--manifest--\n";

ipu::fuzz::Seeds seeds() {
  ipu::test::IpuimgLayout layout;
  layout.template_bytes.assign(64, 0x11);
  layout.tiles = {{{{0, {1, 2, 3, 4}}}}, {{{8, {9, 9}}, {60, {7, 7, 7, 7}}}}, {}};
  const ipu::fuzz::Bytes image = ipu::test::write_ipuimg(layout);
  auto with = [&](std::string_view manifest) {
    ipu::fuzz::Bytes bytes = image;
    bytes.insert(bytes.end(), kSeparator.begin(), kSeparator.end());
    bytes.insert(bytes.end(), manifest.begin(), manifest.end());
    return bytes;
  };
  return {{"image-only", image},
          {"five-records",
           with("IPU-HOST-EXCHANGE 1\npage 1 4096\nattach 1\ncommand 1 0\ncall graph 7 2\ninput graph 1 16 0 64\n")},
          {"two-calls", with("IPU-HOST-EXCHANGE 1\npage 1 64\ncommand 1 0\ncall first 1 4\ncall second 9 0\n"
                             "output second 1 8 0 8\n")}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [image, manifest] = ipu::fuzz::split({data, size}, kSeparator);
  auto app = ipu::package::Application::import_ipuimg(image);
  const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  auto host = ipu::app::parse_host_manifest(text);
  // The command refuses a manifest that is not UTF-8 before parsing it.
  if (!app || !host || !ipu::support::is_valid_utf8(text)) return 0;
  app->host_exchange = std::move(*host);
  if (!app->validate()) return 0;
  int fd = ipu::fuzz::memory_file({});
  if (fd < 0) return 0;
  if (!app->write(ipu::support::FileHandle(fd))) std::abort();
  return 0;
}
