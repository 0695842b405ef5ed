#include "ipu/driver/loader.hpp"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"

namespace ipu::driver {

namespace reg = backend::reg;
using namespace loader;

namespace {

constexpr const char* kTarget = "ipu_driver";

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Tiles whose frames take at least this much make batches of 64 far larger
// than the caches: their frames are written with streaming stores.
constexpr std::size_t kStreamedTileBytes = 256 * 1024;

// Copies `size` bytes to `to` with stores that bypass the caches where it
// can: in a batch far larger than the caches, loading the transport's lines
// before overwriting them is wasted, as they are gone again before the
// device reads them.
void copy_streaming(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
#if defined(__SSE2__)
  std::size_t done = 0;
  if (reinterpret_cast<std::uintptr_t>(to) % 16 == 0) {
    for (; done + 16 <= size; done += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + done), v);
    }
  }
  std::memcpy(to + done, from + done, size - done);
#else
  std::memcpy(to, from, size);
#endif
}

// A frame's header and its trailer of 0xff bytes.
void put_frame_edges(std::uint8_t* frame, std::size_t k, std::uint32_t physical_tile, std::size_t frames) {
  put_le32(frame, static_cast<std::uint32_t>(k));
  put_le32(frame + 4, physical_tile);
  put_le32(frame + 8, k + 1 == frames ? kLastFrameFlag : 0);
  put_le32(frame + 12, 0);
  std::memset(frame + kFrameHeader + kFramePayload, 0xFF, kFrameBytes - kFrameHeader - kFramePayload);
}

void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

std::string elf_message() {
  const char* text = elf_errmsg(-1);
  return text != nullptr ? text : "unknown ELF error";
}

// Owns an Elf handle.
struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) elf_end(elf);
  }
};

// Stores `value`, then reads the register back (flushing the posted write).
Result<void> store_and_flush(Device& device, std::uint32_t offset, std::uint32_t value) {
  if (auto r = device.write_config(offset, value); !r) return r;
  if (auto r = device.read_config(offset); !r) return std::unexpected(r.error());
  return {};
}

std::unexpected<DriverError> nested_timeout(const std::string& what, const DriverError& e) {
  return std::unexpected(DriverError::timeout(fmt::format("{}: {}", what, e.message())));
}

// Host buffer 0 attached for the duration of one load; detached when dropped.
class TransportAttachment {
 public:
  explicit TransportAttachment(Device& device) : device_(device) {}
  ~TransportAttachment() { (void)device_.detach_buffer(kTransportBufferId); }
  TransportAttachment(const TransportAttachment&) = delete;
  TransportAttachment& operator=(const TransportAttachment&) = delete;

 private:
  Device& device_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The bootloader

Result<Loader> Loader::create(Device& device, std::span<const std::uint8_t> bootloader_elf) {
  elf_version(EV_CURRENT);
  // libelf wants a writable image; it reads a private copy.
  std::vector<char> copy(bootloader_elf.begin(), bootloader_elf.end());
  ElfHandle handle{elf_memory(copy.data(), copy.size())};
  if (handle.elf == nullptr) return std::unexpected(DriverError::elf(elf_message()));
  if (elf_kind(handle.elf) != ELF_K_ELF) return std::unexpected(DriverError::elf("not an ELF object"));
  std::size_t count = 0;
  if (elf_getphdrnum(handle.elf, &count) != 0) return std::unexpected(DriverError::elf(elf_message()));
  std::optional<std::vector<std::uint8_t>> image;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(handle.elf, static_cast<int>(i), &header) == nullptr) {
      return std::unexpected(DriverError::elf(elf_message()));
    }
    if (header.p_type != PT_LOAD || header.p_vaddr != kBootloaderAddress || header.p_memsz == 0) continue;
    if (image) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    std::vector<std::uint8_t> bytes;
    if (header.p_filesz > 0) {
      Elf_Data* data = elf_getdata_rawchunk(handle.elf, static_cast<int64_t>(header.p_offset),
                                            static_cast<std::size_t>(header.p_filesz), ELF_T_BYTE);
      if (data == nullptr || data->d_buf == nullptr) return std::unexpected(DriverError::elf(elf_message()));
      const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
      bytes.assign(p, p + data->d_size);
    }
    image = std::move(bytes);
  }
  if (!image) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (image->size() > kMaxBootloaderBytes) return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  // Whole KiB, and at least one: the autoloader moves 1 to 4 KiB.
  const std::size_t padded = std::max<std::size_t>(1024, (image->size() + 1023) / 1024 * 1024);
  image->resize(padded, 0);
  return Loader(device, std::move(*image));
}

Result<void> Loader::install_bootloader(std::size_t tile_count) {
  Device& d = *device_;
  IPU_DEBUG(kTarget, "installing secondary bootloader", {"tile_count", tile_count},
            {"bootloader_bytes", bootloader_.size()});
  if (auto r = d.write_config(reg::kAutoloaderControl, 0); !r) return r;
  const std::size_t words = bootloader_.size() / 4;
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint8_t* p = bootloader_.data() + 4 * w;
    const std::uint32_t word =
        std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    if (auto r = d.write_config(reg::kAutoloaderData, word); !r) return r;
    // A read flushes the posted data-port writes every 32 words.
    if (w % 32 == 31) {
      if (auto r = d.read_config(reg::kAutoloaderControl); !r) return std::unexpected(r.error());
    }
  }
  const std::uint32_t blocks = static_cast<std::uint32_t>(bootloader_.size() / 1024);
  const std::uint32_t remainder = static_cast<std::uint32_t>((words - 1) % 64);
  if (auto r = d.write_config(reg::kAutoloaderDescriptor, (blocks << 10) | 0x02000000U); !r) return r;
  if (auto r = d.write_config(reg::kAutoloaderControl, 0x00100100U + remainder); !r) return r;
  if (auto r = d.wait_autoloader(); !r) return r;
  if (auto r = d.write_config(reg::kAutoloaderDescriptor, blocks | 0x0209C000U); !r) return r;
  const auto tiles = static_cast<std::uint32_t>(tile_count);
  if (auto r = d.write_config(reg::kAutoloaderControl, tiles * 512 - 256 + remainder); !r) return r;
  if (auto r = d.wait_autoloader(); !r) return r;
  return d.write_config(reg::kHspControl, kHspControlValue);
}

// ---------------------------------------------------------------------------
// Framing

std::size_t frame_tile_into(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                            std::span<const std::uint8_t> image, std::size_t padded_length) {
  const std::size_t length = std::max(padded_length, image.size());
  const std::size_t frames = (length + kFramePayload - 1) / kFramePayload;
  for (std::size_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = out.data() + k * kFrameBytes;
    put_frame_edges(frame, k, physical_tile, frames);
    const std::size_t begin = k * kFramePayload;
    const std::size_t take = begin < image.size() ? std::min(kFramePayload, image.size() - begin) : 0;
    if (take > 0) std::memcpy(frame + kFrameHeader, image.data() + begin, take);
    std::memset(frame + kFrameHeader + take, 0, kFramePayload - take);
  }
  return frames;
}

namespace {

// Writes a tile's image bytes into the payloads of its frames in `out`.
// With `edges`, a frame's header and trailer are written when its payload
// is begun, so that image bytes written in ascending order fill each frame
// front to back once (the transport is far larger than the caches).
struct FramePayloads {
  std::uint8_t* out;
  std::uint32_t physical_tile;
  std::size_t frames;
  bool edges;
  bool streaming;

  // `size` bytes at image offset `at`, from `bytes` (zeros when null).
  void put(std::size_t at, const std::uint8_t* bytes, std::size_t size) const {
    while (size > 0) {
      const std::size_t k = at / kFramePayload, within = at % kFramePayload;
      const std::size_t take = std::min(size, kFramePayload - within);
      std::uint8_t* frame = out + k * kFrameBytes;
      if (edges && within == 0) put_frame_edges(frame, k, physical_tile, frames);
      std::uint8_t* to = frame + kFrameHeader + within;
      if (bytes != nullptr) {
        if (streaming) {
          copy_streaming(to, bytes, take);
        } else {
          std::memcpy(to, bytes, take);
        }
        bytes += take;
      } else {
        std::memset(to, 0, take);
      }
      at += take;
      size -= take;
    }
  }
};

// Frames a tile of `length` image bytes straight from its segments' blob
// bytes into `out` (exactly the frames' bytes): headers and trailers, each
// segment's file bytes at their place in the image, zeros elsewhere. When
// the segments' file bytes come in ascending order without overlap (as in
// every valid package) each frame is written once, front to back, gaps
// zeroed; otherwise every frame's edges and zeroed payload are written
// first and the segments are laid over them in their order.
Result<void> frame_segments_into(std::span<std::uint8_t> out, const package::Application& application,
                                 const package::TileImage& tile, std::uint32_t base, std::size_t length) {
  const std::size_t frames = (length + kFramePayload - 1) / kFramePayload;
  bool ascending = true;
  std::size_t end = 0;
  for (const package::Segment& s : tile.segments) {
    if (s.file_size == 0) continue;
    const std::size_t at = s.address - base;
    if (at < end) {
      ascending = false;
      break;
    }
    end = at + s.file_size;
  }
  const FramePayloads payloads{out.data(), tile.physical_tile, frames, ascending,
                               frames * kFrameBytes >= kStreamedTileBytes};
  if (!ascending) {
    for (std::size_t k = 0; k < frames; ++k) {
      std::uint8_t* frame = out.data() + k * kFrameBytes;
      put_frame_edges(frame, k, tile.physical_tile, frames);
      std::memset(frame + kFrameHeader, 0, kFramePayload);
    }
  }
  std::size_t zeroed = 0;
  for (const package::Segment& s : tile.segments) {
    if (s.file_size == 0) continue;
    auto blob = application.blob_bytes(s.blob);
    if (!blob) return std::unexpected(DriverError::package(blob.error()));
    const std::size_t at = s.address - base;
    if (ascending) payloads.put(zeroed, nullptr, at - zeroed);
    payloads.put(at, blob->data() + s.blob_offset, s.file_size);
    zeroed = at + s.file_size;
  }
  if (ascending) payloads.put(zeroed, nullptr, frames * kFramePayload - zeroed);
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t frames = (image.size() + kFramePayload - 1) / kFramePayload;
  std::vector<std::uint8_t> out(frames * kFrameBytes);
  frame_tile_into(out, physical_tile, image, image.size());
  return out;
}

// ---------------------------------------------------------------------------
// The exchange-buffer guard

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(Device& device) {
  auto ccsr = device.read_config(reg::kCcsr);
  if (!ccsr) return std::unexpected(ccsr.error());
  ExchangeBufferGuard guard(device, *ccsr);
  for (std::uint32_t base : {reg::kExchangeGroupA, reg::kExchangeGroupB}) {
    for (std::uint32_t i = 0; i < reg::kExchangeGroupCount; ++i) {
      if (auto r = device.write_config(base + i * reg::kExchangeGroupStride, kExchangeTransportValue); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  if (auto r = store_and_flush(device, reg::kCcsr, *ccsr & kCcsrTransportMask); !r) return std::unexpected(r.error());
  return guard;
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), ccsr_(other.ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

Result<void> ExchangeBufferGuard::restore_group_a() {
  for (std::uint32_t i = 0; i < reg::kExchangeGroupCount; ++i) {
    if (auto r = device_->write_config(reg::kExchangeGroupA + i * reg::kExchangeGroupStride, kExchangeGroupAOperating);
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> ExchangeBufferGuard::restore_all() {
  if (auto r = restore_group_a(); !r) return r;
  for (std::uint32_t i = 0; i < reg::kExchangeGroupCount; ++i) {
    if (auto r = device_->write_config(reg::kExchangeGroupB + i * reg::kExchangeGroupStride, kExchangeGroupBOperating);
        !r) {
      return r;
    }
  }
  return store_and_flush(*device_, reg::kCcsr, ccsr_);
}

// ---------------------------------------------------------------------------
// Loading

Result<void> Loader::load(const package::Application& application, std::uint32_t final_mark) {
  Device& d = *device_;
  if (auto r = application.validate(); !r) return std::unexpected(DriverError::package(r.error()));
  const std::size_t tile_count = application.tiles.size();
  IPU_INFO(kTarget, "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  if (tile_count == 0 || tile_count % kTilesPerBatch != 0 || tile_count > kMaxTiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto r = install_bootloader(tile_count); !r) return r;

  auto transport = HostBuffer::create(kTransportBytes);
  if (!transport) return std::unexpected(transport.error());
  if (auto r = transport->attach(d, kTransportBufferId); !r) return r;
  // From here on every exit detaches the transport; the guard, made after
  // it, restores the exchange buffers first.
  TransportAttachment attachment(d);
  auto guard = ExchangeBufferGuard::create(d);
  if (!guard) return std::unexpected(guard.error());
  if (auto r = guard->restore_group_a(); !r) return r;

  std::uint8_t* const base = transport->data();
  // The transport is zero when mapped. Every batch writes each byte of its
  // frames and all descriptors, so only the descriptor area and what the
  // previous batch wrote beyond this one's end need zeroing.
  std::size_t dirty = 0;
  const std::size_t batches = tile_count / kTilesPerBatch;
  for (std::size_t b = 0; b < batches; ++b) {
    std::memset(base, 0, std::min(dirty, kDescriptorArea));
    std::size_t cursor = kDescriptorArea;
    for (std::size_t i = 0; i < kTilesPerBatch; ++i) {
      const package::TileImage& tile = application.tiles[b * kTilesPerBatch + i];
      std::optional<std::uint32_t> lowest;
      for (const package::Segment& s : tile.segments) lowest = std::min(lowest.value_or(s.address), s.address);
      if (lowest != kImageAddress) {
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", tile.physical_tile,
                        lowest ? fmt::format("Some({})", *lowest) : std::string("None"), kImageAddress)));
      }
      auto extent = application.tile_extent(tile);
      if (!extent) return std::unexpected(DriverError::package(extent.error()));
      const std::size_t length = std::max<std::size_t>(extent->size, kMinImageBytes);
      const std::size_t frames = (length + kFramePayload - 1) / kFramePayload;
      if (frames > kMaxFrames) {
        return std::unexpected(DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at most {}; image ends "
            "beyond 0x{:x}",
            tile.physical_tile, frames, kMaxFrames, kImageAddress + kMaxFrames * kFramePayload)));
      }
      const std::size_t framed = frames * kFrameBytes;
      if (cursor + framed > kTransportBytes) return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
      if (auto r = frame_segments_into(std::span(base + cursor, framed), application, *extent->tile, extent->base,
                                       length);
          !r) {
        return r;
      }
      put_le32(base + i * kDescriptorBytes, static_cast<std::uint32_t>(cursor));
      put_le32(base + i * kDescriptorBytes + 4, static_cast<std::uint32_t>(frames));
      cursor += framed;
    }
    if (dirty > cursor) std::memset(base + cursor, 0, dirty - cursor);
    dirty = cursor;
    full_fence();
    IPU_DEBUG(kTarget, "submitting application tile batch", {"batch", b}, {"first_tile", b * kTilesPerBatch},
              {"transport_bytes", cursor});
    if (auto r = store_and_flush(d, reg::kGs1, 1); !r) return r;
    if (auto r = d.wait_mark(reg::kGs1, 0, kMarkTimeout); !r) {
      return nested_timeout(fmt::format("bootloader batch {}", b), r.error());
    }
  }

  // The sentinel: a transport of 0xFF bytes starts the application.
  std::memset(base, 0xFF, kTransportBytes);
  full_fence();
  if (auto r = d.wait_mark(reg::kGs1, 0, kMarkTimeout); !r) return nested_timeout("before execute sentinel", r.error());
  if (auto r = store_and_flush(d, reg::kGs1, 1); !r) return r;
  if (auto r = d.wait_mark(reg::kGs1, 0, kMarkTimeout); !r) return nested_timeout("execute sentinel", r.error());

  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  if (auto r = d.set_mark(mark); !r) return r;
  if (auto r = d.wait_mark(reg::kGs1, 0, kMarkTimeout); !r) return nested_timeout("application initial sync", r.error());

  if (auto r = guard->restore_all(); !r) return r;
  IPU_INFO(kTarget, "application loaded and initial synchronization completed", {"tile_count", tile_count});
  return {};
}

// ---------------------------------------------------------------------------
// Application configuration writes

Result<void> apply_config_writes(Device& device, const package::Application& application) {
  for (const package::ConfigWrite& w : application.config_writes) {
    if (auto r = device.write_config(w.offset, w.value); !r) return r;
    IPU_DEBUG(kTarget, "applied application device configuration", {"offset", log::display(support::hex0x(w.offset))},
              {"value", log::display(fmt::format("0x{:08x}", w.value))});
  }
  return {};
}

}  // namespace ipu::driver
