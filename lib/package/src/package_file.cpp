// The package file: one Cap'n Proto message in the standard stream framing.

#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "ipu/package/application.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"
#include "package.capnp.h"

namespace ipu::package {

namespace {

constexpr const char* kTarget = "ipu_package";
constexpr int kZstdLevel = 3;

// Buffers the small little-endian items of the build digest before they go
// into the hasher.
class DigestStream {
 public:
  void u32(std::uint32_t v) { put(&v, 4); }
  void u64(std::uint64_t v) { put(&v, 8); }
  void count(std::size_t n) { u64(n); }
  void text(std::string_view s) {
    u64(s.size());
    put(s.data(), s.size());
  }
  void raw(std::string_view s) { put(s.data(), s.size()); }
  void bytes(std::span<const std::uint8_t> b) { put(b.data(), b.size()); }
  Digest finish() {
    flush();
    return hasher_.finish();
  }

 private:
  void put(const void* p, std::size_t n) {
    if (used_ + n > sizeof buffer_) {
      flush();
      if (n > sizeof buffer_) {
        hasher_.update(std::span(static_cast<const std::uint8_t*>(p), n));
        return;
      }
    }
    std::memcpy(buffer_ + used_, p, n);
    used_ += n;
  }
  void flush() {
    hasher_.update(std::span<const std::uint8_t>(buffer_, used_));
    used_ = 0;
  }

  support::Sha256Hasher hasher_;
  std::uint8_t buffer_[4096];
  std::size_t used_ = 0;
};

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

std::unexpected<PackageError> capnp_failure(const kj::Exception& e) {
  kj::StringPtr description = e.getDescription();
  return std::unexpected(
      PackageError::capnp(support::capnp_failure_text(std::string_view(description.begin(), description.size()))));
}

// The first UTF-8 fault of `text`, described by its byte index.
std::optional<std::string> utf8_error(std::string_view text) {
  if (auto bad = support::check_utf8(text)) return bad->message();
  return std::nullopt;
}

std::expected<std::string, PackageError> read_text(capnp::Text::Reader text) {
  std::string_view view(text.cStr(), text.size());
  if (auto error = utf8_error(view)) return std::unexpected(PackageError::utf8(*error));
  return std::string(view);
}

bool equals_digest(capnp::Data::Reader stored, const Digest& digest) {
  return stored.size() == digest.size() && std::memcmp(stored.begin(), digest.data(), digest.size()) == 0;
}

std::vector<std::uint32_t> read_u32_list(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> out(list.size());
  for (capnp::uint i = 0; i < list.size(); ++i) out[i] = list[i];
  return out;
}

std::expected<std::vector<Binding>, PackageError> read_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> out;
  out.reserve(list.size());
  for (auto b : list) {
    Binding binding;
    auto name = read_text(b.getName());
    if (!name) return std::unexpected(name.error());
    auto dtype = read_text(b.getDtype());
    if (!dtype) return std::unexpected(dtype.error());
    binding.name = std::move(*name);
    binding.dtype = std::move(*dtype);
    binding.shape = read_u32_list(b.getShape());
    auto slices = b.getSlices();
    binding.slices.reserve(slices.size());
    for (auto s : slices) {
      binding.slices.push_back(RegionSlice{s.getTile(), s.getAddress(), s.getOffset(), s.getSize()});
    }
    out.push_back(std::move(binding));
  }
  return out;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> out;
  out.reserve(list.size());
  for (auto s : list) out.push_back(HostSlice{s.getPage(), s.getPageOffset(), s.getHostOffset(), s.getSize()});
  return out;
}

// The content sizes that the payload's frames declare, summed; none when a
// frame declares no size or the payload is not made of whole frames.
std::optional<std::uint64_t> declared_content(const std::uint8_t* payload, std::size_t size) {
  std::uint64_t total = 0;
  while (size > 0) {
    std::size_t frame = ZSTD_findFrameCompressedSize(payload, size);
    if (ZSTD_isError(frame)) return std::nullopt;
    unsigned long long content = ZSTD_getFrameContentSize(payload, frame);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    if (__builtin_add_overflow(total, content, &total)) return std::nullopt;
    payload += frame;
    size -= frame;
  }
  return total;
}

// The most bytes that `payload_size` bytes of zstd frames can decode to:
// every block carries a 3-byte header and at least one byte of content and
// yields at most 128 KiB (a run-length block), so no payload expands more
// than 32768 times.
constexpr std::uint64_t kMostZstdExpansion = (std::uint64_t{128} << 10) / 4;
std::uint64_t most_content(std::size_t payload_size) { return std::uint64_t{payload_size} * kMostZstdExpansion; }

// A blob as the file stores it.
struct StoredForm {
  std::uint16_t compression = 0;
  std::span<const std::uint8_t> payload;
  std::uint64_t raw_length = 0;
};

StoredForm stored_form(schema::Blob::Reader blob) {
  auto payload = blob.getPayload();
  return StoredForm{static_cast<std::uint16_t>(blob.getCompression()), {payload.begin(), payload.size()},
                    blob.getRawLength()};
}

// The uncompressed bytes of a stored blob: the payload itself when it is
// stored raw, otherwise decoded into `buffer`, whose memory is reused (it
// only ever grows to the largest blob).
std::expected<std::span<const std::uint8_t>, PackageError> decode_blob(const StoredForm& blob, ZSTD_DCtx* dctx,
                                                                      Bytes& buffer) {
  const auto payload = blob.payload;
  if (blob.compression == static_cast<std::uint16_t>(schema::BlobCompression::NONE)) return payload;
  if (blob.compression != static_cast<std::uint16_t>(schema::BlobCompression::ZSTD)) {
    return std::unexpected(PackageError::schema_enum(blob.compression));
  }
  // The buffer holds at most the recorded raw length and never more than the
  // frames declare, so a damaged length cannot demand memory that the
  // payload does not justify.
  const std::uint64_t raw_length = blob.raw_length;
  if (auto content = declared_content(payload.data(), payload.size())) {
    // Frames that declare more content than their bytes can encode cannot
    // decode; refuse them before a buffer of the declared size exists.
    if (*content > most_content(payload.size())) {
      return std::unexpected(PackageError::io(ZSTD_getErrorString(ZSTD_error_corruption_detected)));
    }
    std::uint64_t capacity = std::min<std::uint64_t>(raw_length, *content);
    if (buffer.size() < capacity) buffer.resize(capacity);
    std::size_t n = ZSTD_decompressDCtx(dctx, buffer.data(), capacity, payload.data(), payload.size());
    if (ZSTD_isError(n)) return std::unexpected(PackageError::io(ZSTD_getErrorName(n)));
    return std::span<const std::uint8_t>(buffer.data(), n);
  }
  // A frame without a declared size, or a payload that is not made of whole
  // frames (the decoder then says what is wrong), is decoded in steps,
  // growing the buffer up to the raw length as the output arrives.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  std::size_t limit = std::min<std::uint64_t>(raw_length, std::max<std::size_t>(buffer.size(), 1u << 16));
  if (buffer.size() < limit) buffer.resize(limit);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), limit, produced};
    std::size_t r = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(r)) return std::unexpected(PackageError::io(ZSTD_getErrorName(r)));
    produced = out.pos;
    if (r == 0 && in.pos == in.size) break;
    if (produced == limit) {
      if (limit == raw_length) return std::unexpected(PackageError::io("Destination buffer is too small"));
      limit = std::min<std::uint64_t>(raw_length, std::max<std::size_t>(limit * 2, 1));
      if (buffer.size() < limit) buffer.resize(limit);
    } else if (in.pos == in.size) {
      return std::unexpected(PackageError::io("Src size is incorrect"));
    }
  }
  return std::span<const std::uint8_t>(buffer.data(), produced);
}

using DCtxPtr = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

std::expected<DCtxPtr, PackageError> make_dctx() {
  DCtxPtr dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::unexpected(PackageError::io("cannot create a zstd decompression context"));
  return dctx;
}

}  // namespace

// Blobs kept as the file stores them: the file's words, where each blob's
// payload lies, and a cache of decoded blobs.
struct Application::StoredBlobs {
  struct Entry {
    StoredForm form;
    std::uint64_t length = 0;  // of the uncompressed bytes
  };
  struct Decoded {
    std::uint64_t blob = 0;
    Bytes bytes;
  };
  // Decoded blobs beyond the one in use are dropped, least recently used
  // first, once together they pass this size.
  static constexpr std::size_t kCacheBytes = std::size_t{32} << 20;

  std::unique_ptr<std::uint64_t[]> words;  // the whole file
  std::size_t bytes = 0;
  std::vector<Entry> entries;
  std::list<Decoded> recent;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Decoded>::iterator> cached;
  std::size_t cached_bytes = 0;
  Bytes spare;  // memory of a dropped entry, reused for the next decode
  DCtxPtr dctx{nullptr, ZSTD_freeDCtx};

  static void attach(Application& app, std::shared_ptr<StoredBlobs> store) { app.stored_ = std::move(store); }
};

// Blobs stored at once in the writer's form (see `add_encoded_blob`), with
// the contexts that encode them and decode one when it is asked for.
struct Application::EncodedBlobs {
  struct Entry {
    Bytes payload;
    std::uint64_t raw_length = 0;
    bool compressed = false;
    bool present = false;
  };
  std::vector<Entry> entries;  // by blob number
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx{ZSTD_createCCtx(), ZSTD_freeCCtx};
  Bytes scratch;   // room for a compressed frame
  Bytes decoded;   // the blob last asked for
  std::uint64_t decoded_blob = UINT64_MAX;

  const Entry* find(std::uint64_t blob) const {
    return blob < entries.size() && entries[blob].present ? &entries[blob] : nullptr;
  }
};

std::uint64_t Application::add_encoded_blob(std::span<const std::uint8_t> raw, const Digest& digest) {
  auto [it, inserted] = blob_index.try_emplace(digest, blobs.size());
  if (!inserted) return it->second;
  if (!encoded_) encoded_ = std::make_shared<EncodedBlobs>();
  EncodedBlobs& store = *encoded_;
  // What the writer does with raw bytes, done now.
  const std::size_t bound = ZSTD_compressBound(raw.size());
  if (store.scratch.size() < bound) store.scratch.resize(bound);
  const std::size_t n =
      store.cctx ? ZSTD_compressCCtx(store.cctx.get(), store.scratch.data(), bound, raw.data(), raw.size(), kZstdLevel)
                 : 0;
  if (!store.cctx || ZSTD_isError(n)) {
    // Held raw, for the writer to try again.
    blobs.push_back(Blob{Bytes(raw.begin(), raw.end()), digest});
    return it->second;
  }
  EncodedBlobs::Entry entry;
  entry.raw_length = raw.size();
  entry.present = true;
  entry.compressed = n < raw.size();
  if (entry.compressed) {
    entry.payload.assign(store.scratch.begin(), store.scratch.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    entry.payload.assign(raw.begin(), raw.end());  // stored raw, as the writer stores it
  }
  blobs.push_back(Blob{Bytes(), digest});
  if (store.entries.size() < blobs.size()) store.entries.resize(blobs.size());
  store.entries[blobs.size() - 1] = std::move(entry);
  return it->second;
}

void Application::lend_blob_bytes(std::vector<std::span<const std::uint8_t>> views,
                                  std::shared_ptr<const void> keeper) {
  lent_ = std::move(views);
  lent_keeper_ = std::move(keeper);
}

std::uint64_t Application::blob_size(std::uint64_t blob) const {
  if (blobs[blob].data.empty()) {
    if (const auto* e = encoded_ ? encoded_->find(blob) : nullptr) return e->raw_length;
    if (blob < lent_.size() && lent_[blob].data() != nullptr) return lent_[blob].size();
    if (stored_ && blob < stored_->entries.size()) return stored_->entries[blob].length;
  }
  return blobs[blob].data.size();
}

std::expected<std::span<const std::uint8_t>, PackageError> Application::blob_bytes(std::uint64_t blob) const {
  if (blobs[blob].data.empty() && blob < lent_.size() && lent_[blob].data() != nullptr) return lent_[blob];
  if (const auto* e = encoded_ && blobs[blob].data.empty() ? encoded_->find(blob) : nullptr) {
    if (!e->compressed) return std::span<const std::uint8_t>(e->payload);
    EncodedBlobs& store = *encoded_;
    if (store.decoded_blob != blob) {
      store.decoded_blob = UINT64_MAX;
      store.decoded.resize(e->raw_length);
      const std::size_t n = ZSTD_decompress(store.decoded.data(), e->raw_length, e->payload.data(), e->payload.size());
      if (ZSTD_isError(n) || n != e->raw_length) return std::unexpected(PackageError::io("corrupt encoded blob"));
      store.decoded_blob = blob;
    }
    return std::span<const std::uint8_t>(store.decoded);
  }
  if (!stored_ || blob >= stored_->entries.size() || !blobs[blob].data.empty()) return std::span(blobs[blob].data);
  StoredBlobs& store = *stored_;
  if (auto hit = store.cached.find(blob); hit != store.cached.end()) {
    store.recent.splice(store.recent.begin(), store.recent, hit->second);
    return std::span<const std::uint8_t>(hit->second->bytes);
  }
  const StoredBlobs::Entry& entry = store.entries[blob];
  if (entry.form.compression == static_cast<std::uint16_t>(schema::BlobCompression::NONE)) return entry.form.payload;
  try {
    if (!store.dctx) {
      auto dctx = make_dctx();
      if (!dctx) return std::unexpected(dctx.error());
      store.dctx = std::move(*dctx);
    }
    // The cache counts the memory its entries hold, not just their lengths:
    // the memory of a dropped larger blob is reused only for a blob that
    // fills most of it, so small blobs do not each keep a large buffer.
    Bytes bytes;
    if (store.spare.capacity() >= entry.length && store.spare.capacity() - entry.length <= entry.length / 4) {
      bytes = std::move(store.spare);
      store.spare = Bytes();
    } else {
      bytes.reserve(entry.length);
    }
    auto decoded = decode_blob(entry.form, store.dctx.get(), bytes);
    if (!decoded) return std::unexpected(decoded.error());
    bytes.resize(decoded->size());
    // Drop what no longer fits beside the new entry, keeping memory of one.
    while (!store.recent.empty() && store.cached_bytes + bytes.capacity() > StoredBlobs::kCacheBytes) {
      StoredBlobs::Decoded& last = store.recent.back();
      store.cached_bytes -= last.bytes.capacity();
      store.cached.erase(last.blob);
      if (last.bytes.capacity() > store.spare.capacity()) store.spare = std::move(last.bytes);
      store.recent.pop_back();
    }
    store.recent.push_front(StoredBlobs::Decoded{blob, std::move(bytes)});
    store.cached.emplace(blob, store.recent.begin());
    store.cached_bytes += store.recent.front().bytes.capacity();
    return std::span<const std::uint8_t>(store.recent.front().bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::io(support::OsError{ENOMEM}.message()));
  }
}

namespace {

// Where the blobs of a read application go: into `Blob::data`, or kept as
// stored when `stored` is given (which then records each blob's place).
std::expected<Application, PackageError> decode(kj::ArrayPtr<const capnp::word> words,
                                                const std::shared_ptr<Application::StoredBlobs>& stored) {
  // The traversal limit grows with the message, so that a package of any
  // size is read, while pointers that reach the same words again and again
  // (or lists of empty structs that claim millions of elements) cannot make
  // the reader build a model far larger than the file. The decoder visits
  // every word about once.
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::uint64_t{words.size()} * 8 + 1024;
  options.nestingLimit = 64;
  capnp::FlatArrayMessageReader message(words, options);
  auto root = message.getRoot<schema::Application>();

  if (root.getFormatVersion() != PACKAGE_FORMAT_VERSION) return invalid("incompatible package header");
  auto architecture = read_text(root.getArchitecture());
  if (!architecture) return std::unexpected(architecture.error());
  if (*architecture != PACKAGE_ARCHITECTURE || root.getMemoryBase() != TILE_MEMORY_BASE ||
      root.getMemorySize() != TILE_MEMORY_SIZE) {
    return invalid("incompatible package header");
  }

  Application app;
  auto compiler = read_text(root.getCompiler());
  if (!compiler) return std::unexpected(compiler.error());
  app.compiler = std::move(*compiler);

  auto blobs = root.getBlobs();
  app.blobs.reserve(blobs.size());
  app.blob_index.reserve(blobs.size());
  {
    auto dctx = make_dctx();
    if (!dctx) return std::unexpected(dctx.error());
    if (stored != nullptr) stored->entries.reserve(blobs.size());
    Bytes buffer;
    for (auto blob : blobs) {
      const StoredForm form = stored_form(blob);
      auto data = decode_blob(form, dctx->get(), buffer);
      if (!data) return std::unexpected(data.error());
      Digest digest = support::sha256(*data);
      if (!equals_digest(blob.getDigest(), digest)) return invalid("blob digest mismatch");
      if (!app.blob_index.try_emplace(digest, app.blobs.size()).second) {
        return invalid("duplicate package blob digest");
      }
      if (stored != nullptr) {
        stored->entries.push_back(Application::StoredBlobs::Entry{form, data->size()});
        app.blobs.push_back(Blob{Bytes(), digest});
      } else if (data->data() == buffer.data()) {
        buffer.resize(data->size());
        app.blobs.push_back(Blob{std::move(buffer), digest});
        buffer = Bytes();
      } else {
        app.blobs.push_back(Blob{Bytes(data->begin(), data->end()), digest});
      }
    }
  }

  if (stored != nullptr) Application::StoredBlobs::attach(app, stored);

  auto tiles = root.getTiles();
  app.tiles.reserve(tiles.size());
  for (auto t : tiles) {
    TileImage tile{t.getPhysicalTile(), t.getEntry(), t.getCommand(), t.getDiagnostic(), {}};
    auto segments = t.getSegments();
    tile.segments.reserve(segments.size());
    for (auto s : segments) {
      tile.segments.push_back(
          Segment{s.getAddress(), s.getMemorySize(), s.getBlob(), s.getBlobOffset(), s.getFileSize(), s.getFlags()});
    }
    app.tiles.push_back(std::move(tile));
  }

  for (auto [list, reader] : {std::pair{&app.inputs, root.getInputs()}, std::pair{&app.outputs, root.getOutputs()},
                              std::pair{&app.weights, root.getWeights()}}) {
    auto bindings = read_bindings(reader);
    if (!bindings) return std::unexpected(bindings.error());
    *list = std::move(*bindings);
  }

  auto host = root.getHostExchange();
  HostExchange& exchange = app.host_exchange;
  exchange.startup_mark = host.getStartupMark();
  exchange.command_page = host.getCommandPage();
  exchange.command_offset = host.getCommandOffset();
  for (auto p : host.getPages()) exchange.pages.push_back(HostPage{p.getId(), p.getSize()});
  exchange.page_table = read_u32_list(host.getPageTable());
  for (auto c : host.getCalls()) {
    HostCall call;
    auto name = read_text(c.getName());
    if (!name) return std::unexpected(name.error());
    call.name = std::move(*name);
    call.command = c.getCommand();
    call.phases = c.getPhases();
    call.invocations = c.getInvocations();
    call.inputs = read_host_slices(c.getInputs());
    call.outputs = read_host_slices(c.getOutputs());
    call.input_batch_ends = read_u32_list(c.getInputBatchEnds());
    call.output_batch_ends = read_u32_list(c.getOutputBatchEnds());
    exchange.calls.push_back(std::move(call));
  }

  for (auto e : root.getEntryPoints()) {
    auto name = read_text(e.getName());
    if (!name) return std::unexpected(name.error());
    app.entry_points.push_back(EntryPoint{std::move(*name), e.getEntryValue(), e.getExternalSyncs()});
  }
  for (auto w : root.getConfigWrites()) app.config_writes.push_back(ConfigWrite{w.getOffset(), w.getValue()});

  if (auto valid = app.validate(); !valid) return std::unexpected(valid.error());
  if (!equals_digest(root.getBuildDigest(), app.build_digest())) return invalid("build digest mismatch");
  return app;
}

// The stream framing stores the segment count minus one in 32 bits; the
// largest value stands for 2^32 segments, whose table alone would need 16 GiB
// (the Cap'n Proto reader's own arithmetic wraps it round to one segment).
std::optional<PackageError> check_segment_count(kj::ArrayPtr<const capnp::word> words) {
  if (words.size() == 0) return std::nullopt;
  std::uint32_t count_minus_one;
  std::memcpy(&count_minus_one, words.begin(), sizeof count_minus_one);
  if (count_minus_one != std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  constexpr std::uint64_t kTableWords = (std::uint64_t{1} << 32) / 2 + 1;
  return PackageError::capnp(words.size() < kTableWords ? "Message ends prematurely in segment table."
                                                        : "Message has too many segments.");
}

std::expected<Application, PackageError> decode_logged(
    kj::ArrayPtr<const capnp::word> words, const std::shared_ptr<Application::StoredBlobs>& stored = nullptr) {
  std::expected<Application, PackageError> result = [&]() -> std::expected<Application, PackageError> {
    if (auto refused = check_segment_count(words)) return std::unexpected(std::move(*refused));
    try {
      return decode(words, stored);
    } catch (const kj::Exception& e) {
      return capnp_failure(e);
    } catch (const std::bad_alloc&) {
      // Sizes recorded in a damaged file that memory cannot hold.
      return std::unexpected(PackageError::io(support::OsError{ENOMEM}.message()));
    }
  }();
  if (result) {
    IPU_INFO(kTarget, "application package read", {"tiles", result->tiles.size()}, {"blobs", result->blobs.size()},
             {"compiler", result->compiler});
  }
  return result;
}

capnp::Data::Reader data_of(std::span<const std::uint8_t> bytes) { return {bytes.data(), bytes.size()}; }

// Our strings are NUL-terminated, as Cap'n Proto text requires.
capnp::Text::Reader text_of(const std::string& s) { return {s.c_str(), s.size()}; }

// Fills the builder list `out` from `bindings`.
void write_bindings(capnp::List<schema::Binding>::Builder out, const std::vector<Binding>& bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& b = bindings[i];
    auto w = out[i];
    w.setName(text_of(b.name));
    w.setDtype(text_of(b.dtype));
    auto shape = w.initShape(b.shape.size());
    for (std::size_t k = 0; k < b.shape.size(); ++k) shape.set(k, b.shape[k]);
    auto slices = w.initSlices(b.slices.size());
    for (std::size_t k = 0; k < b.slices.size(); ++k) {
      const RegionSlice& s = b.slices[k];
      auto ws = slices[k];
      ws.setTile(s.tile);
      ws.setAddress(s.address);
      ws.setOffset(s.offset);
      ws.setSize(s.size);
    }
  }
}

void write_host_slices(capnp::List<schema::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
  for (std::size_t k = 0; k < slices.size(); ++k) {
    auto w = out[k];
    w.setPage(slices[k].page);
    w.setPageOffset(slices[k].page_offset);
    w.setHostOffset(slices[k].host_offset);
    w.setSize(slices[k].size);
  }
}

void write_u32_list(capnp::List<std::uint32_t>::Builder out, const std::vector<std::uint32_t>& values) {
  for (std::size_t k = 0; k < values.size(); ++k) out.set(k, values[k]);
}



// Writes the segment table and the segments with as few system calls as the
// vector limit allows, retrying on EINTR and short writes.
std::expected<void, support::OsError> write_message(int fd, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  std::vector<std::uint32_t> table((segments.size() + 2) & ~std::size_t{1}, 0);
  table[0] = static_cast<std::uint32_t>(segments.size() - 1);
  for (std::size_t i = 0; i < segments.size(); ++i) table[i + 1] = static_cast<std::uint32_t>(segments[i].size());
  std::vector<iovec> parts;
  parts.reserve(segments.size() + 1);
  parts.push_back(iovec{table.data(), table.size() * sizeof(std::uint32_t)});
  for (auto s : segments) {
    if (s.size() != 0) parts.push_back(iovec{const_cast<capnp::word*>(s.begin()), s.size() * sizeof(capnp::word)});
  }
  std::size_t first = 0;
  while (first < parts.size()) {
    int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, parts.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::OsError{errno});
    }
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

// Reads the whole file into a word-aligned buffer; a trailing partial word
// cannot belong to a message and is dropped.
struct WordBuffer {
  std::unique_ptr<std::uint64_t[]> words;
  std::size_t bytes = 0;
  kj::ArrayPtr<const capnp::word> array() const {
    return {reinterpret_cast<const capnp::word*>(words.get()), bytes / sizeof(capnp::word)};
  }
};

std::expected<WordBuffer, support::OsError> read_words(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(support::OsError{errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(support::OsError{EISDIR});
  std::size_t capacity = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) / 8 + 1 : 8192;
  WordBuffer buffer;
  buffer.words = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
  for (;;) {
    if (buffer.bytes == capacity * 8) {
      auto grown = std::make_unique_for_overwrite<std::uint64_t[]>(capacity * 2);
      std::memcpy(grown.get(), buffer.words.get(), buffer.bytes);
      buffer.words = std::move(grown);
      capacity *= 2;
    }
    ssize_t n = ::read(fd, reinterpret_cast<char*>(buffer.words.get()) + buffer.bytes, capacity * 8 - buffer.bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::OsError{errno});
    }
    if (n == 0) break;
    buffer.bytes += static_cast<std::size_t>(n);
  }
  return buffer;
}

// Freed blobs below the allocator's mapping threshold stay in its heap, and
// the heap gives back only its top on its own: blobs released in the order
// they were made sit below the later ones. Handing back the free pages every
// few MiB keeps what a writer releases from staying resident.
constexpr std::size_t kReturnReleasedBytes = std::size_t{4} << 20;

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Texts must be UTF-8 and blob digests distinct, or the file would not read
// back.
std::expected<void, PackageError> check_readable(const Application& app) {
  std::vector<std::string_view> texts{app.compiler};
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& b : *list) {
      texts.push_back(b.name);
      texts.push_back(b.dtype);
    }
  }
  for (const HostCall& call : app.host_exchange.calls) texts.push_back(call.name);
  for (const EntryPoint& e : app.entry_points) texts.push_back(e.name);
  for (std::string_view text : texts) {
    if (auto error = utf8_error(text)) return std::unexpected(PackageError::utf8(*error));
  }
  std::unordered_set<Digest, DigestHash> digests;
  digests.reserve(app.blobs.size());
  for (const Blob& blob : app.blobs) {
    if (!digests.insert(blob.digest).second) return invalid("duplicate package blob digest");
  }
  return {};
}

}  // namespace

void hash_string(support::Sha256Hasher& hasher, std::string_view text) {
  std::uint64_t length = text.size();
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(&length), sizeof length));
  hasher.update(text);
}

Digest Application::build_digest() const {
  DigestStream d;
  d.u32(PACKAGE_FORMAT_VERSION);
  d.text(PACKAGE_ARCHITECTURE);
  d.u32(TILE_MEMORY_BASE);
  d.u32(TILE_MEMORY_SIZE);
  d.text(compiler);
  d.count(blobs.size());
  for (const Blob& blob : blobs) d.bytes(blob.digest);
  d.count(tiles.size());
  for (const TileImage& tile : tiles) {
    d.u32(tile.physical_tile);
    d.u32(tile.entry);
    d.u32(tile.command);
    d.u32(tile.diagnostic);
    d.count(tile.segments.size());
    for (const Segment& s : tile.segments) {
      d.u32(s.address);
      d.u32(s.memory_size);
      d.u64(s.blob);
      d.u64(s.blob_offset);
      d.u32(s.file_size);
      d.u32(s.flags);
    }
  }
  for (const auto* list : {&inputs, &outputs, &weights}) {
    d.count(list->size());
    for (const Binding& b : *list) {
      d.text(b.name);
      d.text(b.dtype);
      d.count(b.shape.size());
      for (std::uint32_t dim : b.shape) d.u32(dim);
      d.count(b.slices.size());
      for (const RegionSlice& s : b.slices) {
        d.u32(s.tile);
        d.u32(s.address);
        d.u64(s.offset);
        d.u64(s.size);
      }
    }
  }
  const HostExchange& host = host_exchange;
  d.u32(host.startup_mark);
  d.u32(host.command_page);
  d.u64(host.command_offset);
  d.count(host.pages.size());
  for (const HostPage& p : host.pages) {
    d.u32(p.id);
    d.u64(p.size);
  }
  d.count(host.page_table.size());
  for (std::uint32_t id : host.page_table) d.u32(id);
  d.count(host.calls.size());
  for (const HostCall& call : host.calls) {
    d.text(call.name);
    d.u32(call.command);
    d.u32(call.phases);
    d.u32(call.invocations);
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      d.count(slices->size());
      for (const HostSlice& s : *slices) {
        d.u32(s.page);
        d.u64(s.page_offset);
        d.u64(s.host_offset);
        d.u64(s.size);
      }
    }
    if (!call.input_batch_ends.empty() || !call.output_batch_ends.empty()) {
      d.raw("host-batches");
      for (const auto* ends : {&call.input_batch_ends, &call.output_batch_ends}) {
        d.count(ends->size());
        for (std::uint32_t end : *ends) d.u32(end);
      }
    }
  }
  d.count(entry_points.size());
  for (const EntryPoint& e : entry_points) {
    d.text(e.name);
    d.u32(e.entry_value);
    if (e.external_syncs != 0) {
      d.raw("external-syncs");
      d.u32(e.external_syncs);
    }
  }
  d.count(config_writes.size());
  for (const ConfigWrite& w : config_writes) {
    d.u32(w.offset);
    d.u32(w.value);
  }
  return d.finish();
}

std::expected<void, PackageError> Application::write(support::FileHandle file) const {
  return write_blobs_from(std::move(file), nullptr);
}

std::expected<void, PackageError> Application::write_releasing(support::FileHandle file) && {
  auto written = write_blobs_from(std::move(file), &blobs);
  blobs.clear();
  blobs.shrink_to_fit();
  lent_.clear();
  lent_keeper_.reset();
  encoded_.reset();
  return written;
}

std::expected<void, PackageError> Application::write_blobs_from(support::FileHandle file,
                                                                std::vector<Blob>* release) const {
  if (auto valid = validate(); !valid) return valid;
  // Two more properties a reader insists on: refuse here what could not be
  // read back, before anything is written.
  if (auto sound = check_readable(*this); !sound) return sound;
  IPU_INFO(kTarget, "writing application package", {"tiles", tiles.size()}, {"blobs", blobs.size()});

  std::size_t raw_total = 0;
  for (std::size_t i = 0; i < blobs.size(); ++i) raw_total += blob_size(i);
  // A first segment large enough for the usual package keeps the message in
  // few segments; the builder adds more when needed.
  std::size_t first_words = std::clamp<std::size_t>(raw_total / 16 + tiles.size() * 16 + 1024, 1024, 1u << 26);
  capnp::MallocMessageBuilder message(static_cast<capnp::uint>(first_words));
  Digest digest{};
  try {
    auto root = message.initRoot<schema::Application>();
    root.setFormatVersion(PACKAGE_FORMAT_VERSION);
    root.setCompiler(text_of(compiler));
    root.setArchitecture(text_of(std::string(PACKAGE_ARCHITECTURE)));
    root.setMemoryBase(TILE_MEMORY_BASE);
    root.setMemorySize(TILE_MEMORY_SIZE);

    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) return std::unexpected(PackageError::io("cannot create a zstd compression context"));
    std::unique_ptr<std::uint8_t[]> scratch;
    std::size_t scratch_size = 0;
    std::size_t released = 0;
    auto out_blobs = root.initBlobs(static_cast<capnp::uint>(blobs.size()));
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      const Blob& blob = blobs[i];
      auto w = out_blobs[i];
      if (const auto* e = encoded_ && blob.data.empty() ? encoded_->find(i) : nullptr) {
        // Stored in the writer's form already.
        w.setDigest(data_of(blob.digest));
        w.setRawLength(e->raw_length);
        w.setCompression(e->compressed ? schema::BlobCompression::ZSTD : schema::BlobCompression::NONE);
        w.setPayload(data_of(e->payload));
        continue;
      }
      auto bytes = blob_bytes(i);
      if (!bytes) return std::unexpected(bytes.error());
      const std::span<const std::uint8_t> raw = *bytes;
      w.setDigest(data_of(blob.digest));
      w.setRawLength(raw.size());
      std::size_t bound = ZSTD_compressBound(raw.size());
      if (bound > scratch_size) {
        scratch = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
        scratch_size = bound;
      }
      std::size_t n = ZSTD_compressCCtx(cctx.get(), scratch.get(), bound, raw.data(), raw.size(), kZstdLevel);
      if (ZSTD_isError(n)) return std::unexpected(PackageError::io(ZSTD_getErrorName(n)));
      IPU_DEBUG(kTarget, "encoded package blob", {"blob", i}, {"raw_bytes", raw.size()},
                {"compressed_bytes", n});
      if (n < raw.size()) {
        w.setCompression(schema::BlobCompression::ZSTD);
        w.setPayload(data_of({scratch.get(), n}));
      } else {
        w.setCompression(schema::BlobCompression::NONE);
        w.setPayload(data_of(raw));
      }
      if (release != nullptr) {
        // The message now holds the blob's stored form: its raw bytes go, so
        // that raw and stored bytes of the whole package are never held
        // together.
        Bytes& data = (*release)[i].data;
        released += data.capacity();
        Bytes().swap(data);
        if (released >= kReturnReleasedBytes) {
          return_free_memory();
          released = 0;
        }
      }
    }
    if (release != nullptr) return_free_memory();

    auto out_tiles = root.initTiles(static_cast<capnp::uint>(tiles.size()));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const TileImage& tile = tiles[i];
      auto w = out_tiles[i];
      w.setPhysicalTile(tile.physical_tile);
      w.setEntry(tile.entry);
      w.setCommand(tile.command);
      w.setDiagnostic(tile.diagnostic);
      auto segments = w.initSegments(static_cast<capnp::uint>(tile.segments.size()));
      for (std::size_t k = 0; k < tile.segments.size(); ++k) {
        const Segment& s = tile.segments[k];
        auto ws = segments[k];
        ws.setAddress(s.address);
        ws.setMemorySize(s.memory_size);
        ws.setBlob(static_cast<std::uint32_t>(s.blob));
        ws.setFileSize(s.file_size);
        ws.setBlobOffset(s.blob_offset);
        ws.setFlags(s.flags);
      }
    }

    write_bindings(root.initInputs(static_cast<capnp::uint>(inputs.size())), inputs);
    write_bindings(root.initOutputs(static_cast<capnp::uint>(outputs.size())), outputs);
    write_bindings(root.initWeights(static_cast<capnp::uint>(weights.size())), weights);

    auto host = root.initHostExchange();
    host.setStartupMark(host_exchange.startup_mark);
    host.setCommandPage(host_exchange.command_page);
    host.setCommandOffset(host_exchange.command_offset);
    auto pages = host.initPages(static_cast<capnp::uint>(host_exchange.pages.size()));
    for (std::size_t k = 0; k < host_exchange.pages.size(); ++k) {
      pages[k].setId(host_exchange.pages[k].id);
      pages[k].setSize(host_exchange.pages[k].size);
    }
    write_u32_list(host.initPageTable(static_cast<capnp::uint>(host_exchange.page_table.size())),
                   host_exchange.page_table);
    auto calls = host.initCalls(static_cast<capnp::uint>(host_exchange.calls.size()));
    for (std::size_t k = 0; k < host_exchange.calls.size(); ++k) {
      const HostCall& call = host_exchange.calls[k];
      auto w = calls[k];
      w.setName(text_of(call.name));
      w.setCommand(call.command);
      w.setPhases(call.phases);
      w.setInvocations(call.invocations);
      write_host_slices(w.initInputs(static_cast<capnp::uint>(call.inputs.size())), call.inputs);
      write_host_slices(w.initOutputs(static_cast<capnp::uint>(call.outputs.size())), call.outputs);
      write_u32_list(w.initInputBatchEnds(static_cast<capnp::uint>(call.input_batch_ends.size())),
                     call.input_batch_ends);
      write_u32_list(w.initOutputBatchEnds(static_cast<capnp::uint>(call.output_batch_ends.size())),
                     call.output_batch_ends);
    }

    auto entries = root.initEntryPoints(static_cast<capnp::uint>(entry_points.size()));
    for (std::size_t k = 0; k < entry_points.size(); ++k) {
      entries[k].setName(text_of(entry_points[k].name));
      entries[k].setEntryValue(entry_points[k].entry_value);
      entries[k].setExternalSyncs(entry_points[k].external_syncs);
    }
    auto writes = root.initConfigWrites(static_cast<capnp::uint>(config_writes.size()));
    for (std::size_t k = 0; k < config_writes.size(); ++k) {
      writes[k].setOffset(config_writes[k].offset);
      writes[k].setValue(config_writes[k].value);
    }

    digest = build_digest();
    root.setBuildDigest(data_of(digest));
  } catch (const kj::Exception& e) {
    return capnp_failure(e);
  }

  if (auto written = write_message(file.fd(), message.getSegmentsForOutput()); !written) {
    return std::unexpected(PackageError::io(written.error().message()));
  }
  if (auto closed = file.close(); !closed) return std::unexpected(PackageError::io(closed.error().message()));
  IPU_INFO(kTarget, "application package written", {"digest", hex_digest(digest)});
  return {};
}

namespace {

std::expected<WordBuffer, PackageError> read_file_words(support::FileHandle& file) {
  std::expected<WordBuffer, support::OsError> buffer;
  try {
    buffer = read_words(file.fd());
  } catch (const std::bad_alloc&) {
    buffer = std::unexpected(support::OsError{ENOMEM});
  }
  if (!buffer) return std::unexpected(PackageError::io(buffer.error().message()));
  if (auto closed = file.close(); !closed) return std::unexpected(PackageError::io(closed.error().message()));
  return std::move(*buffer);
}

WordBuffer copy_words(std::span<const std::uint8_t> bytes) {
  WordBuffer buffer;
  const std::size_t words = bytes.size() / sizeof(capnp::word);
  buffer.words = std::make_unique_for_overwrite<std::uint64_t[]>(words + 1);
  std::memcpy(buffer.words.get(), bytes.data(), words * sizeof(capnp::word));
  buffer.bytes = words * sizeof(capnp::word);
  return buffer;
}

}  // namespace

std::expected<Application, PackageError> Application::read(support::FileHandle file) {
  IPU_INFO(kTarget, "reading application package");
  auto buffer = read_file_words(file);
  if (!buffer) return std::unexpected(buffer.error());
  return decode_logged(buffer->array());
}

std::expected<Application, PackageError> Application::read_bytes(std::span<const std::uint8_t> bytes) {
  IPU_INFO(kTarget, "reading application package");
  WordBuffer buffer = copy_words(bytes);
  return decode_logged(buffer.array());
}

namespace {

std::expected<Application, PackageError> decode_stored(const std::shared_ptr<Application::StoredBlobs>& store) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(store->words.get()),
                                              store->bytes / sizeof(capnp::word));
  return decode_logged(words, store);
}

}  // namespace

std::expected<Application, PackageError> Application::read_on_demand(support::FileHandle file) {
  IPU_INFO(kTarget, "reading application package");
  auto buffer = read_file_words(file);
  if (!buffer) return std::unexpected(buffer.error());
  auto store = std::make_shared<StoredBlobs>();
  store->words = std::move(buffer->words);
  store->bytes = buffer->bytes;
  return decode_stored(std::move(store));
}

std::expected<Application, PackageError> Application::read_bytes_on_demand(std::span<const std::uint8_t> bytes) {
  IPU_INFO(kTarget, "reading application package");
  WordBuffer buffer = copy_words(bytes);
  auto store = std::make_shared<StoredBlobs>();
  store->words = std::move(buffer.words);
  store->bytes = buffer.bytes;
  return decode_stored(std::move(store));
}



}  // namespace ipu::package
