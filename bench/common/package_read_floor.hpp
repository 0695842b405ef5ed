// The floor of reading a package: the file's bytes read whole, then each
// blob as the writer stores it (zstd level 3 when that is smaller, raw
// otherwise) decompressed with bare zstd into one buffer and hashed with
// SHA-256. Everything but the timed work is prepared when it is made.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipu/package/application.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/text.hpp"

namespace ipu::bench {

class PackageReadFloor {
 public:
  explicit PackageReadFloor(const package::Application& app) : dctx_(ZSTD_createDCtx()) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::size_t largest = 0;
    for (const auto& blob : app.blobs) {
      package::Bytes frame(ZSTD_compressBound(blob.data.size()));
      frame.resize(ZSTD_compressCCtx(cctx, frame.data(), frame.size(), blob.data.data(), blob.data.size(), 3));
      frames_.push_back(frame.size() < blob.data.size() ? std::move(frame) : package::Bytes{});
      raw_.push_back(&blob.data);
      largest = std::max(largest, blob.data.size());
    }
    ZSTD_freeCCtx(cctx);
    out_.resize(largest);
  }
  PackageReadFloor(const PackageReadFloor&) = delete;
  PackageReadFloor& operator=(const PackageReadFloor&) = delete;
  ~PackageReadFloor() { ZSTD_freeDCtx(dctx_); }

  // Reads the package file at `path` and decompresses and hashes every blob.
  bool run(const std::filesystem::path& path) {
    auto bytes = support::read_file(path);
    if (!bytes) return false;
    benchmark::DoNotOptimize(bytes->data());
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      const package::Bytes& raw = *raw_[i];
      if (!frames_[i].empty()) {
        const std::size_t n = ZSTD_decompressDCtx(dctx_, out_.data(), raw.size(), frames_[i].data(), frames_[i].size());
        benchmark::DoNotOptimize(support::sha256(std::span(out_.data(), n)));
      } else {
        benchmark::DoNotOptimize(support::sha256(raw));
      }
    }
    return true;
  }

 private:
  ZSTD_DCtx* dctx_;
  std::vector<package::Bytes> frames_;
  std::vector<const package::Bytes*> raw_;
  package::Bytes out_;
};

}  // namespace ipu::bench
