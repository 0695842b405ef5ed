#include "ipu/elf/toolchain.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "ipu/support/io.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/utf8_lossy.hpp"

namespace ipu::elf {

namespace {

constexpr const char* kTarget = "ipu_elf";

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void append_u64(support::Sha256Hasher& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void append_u32(support::Sha256Hasher& hasher, std::uint32_t value) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void append_terminated(support::Sha256Hasher& hasher, std::string_view text) {
  hasher.update(text);
  hasher.update(std::string_view("\0", 1));
}

bool is_optimisation_flag(std::string_view flag) { return flag.size() >= 2 && flag[0] == '-' && flag[1] == 'O'; }

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

ElfResult<void> make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ElfError::io(ec.value()));
  return {};
}

// Runs `tool` with its standard output written into `path` (created or
// truncated).
ElfResult<void> run_into(const fs::path& tool, std::vector<std::string> arguments, const fs::path& path,
                         std::string_view display_name) {
  Fd out;
  do {
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (out.fd < 0 && errno == EINTR);
  if (out.fd < 0) return std::unexpected(ElfError::io(errno));
  return run(ChildProcess{tool, std::move(arguments), out.fd}, display_name);
}

// Runs `tool` into a scratch file beside `path` and moves the result into
// place only once the tool succeeded, so a failed or interrupted step never
// leaves a truncated file under the final name.
ElfResult<void> run_into_atomically(const fs::path& tool, std::vector<std::string> arguments, const fs::path& path,
                                    std::string_view display_name) {
  fs::path scratch = path;
  scratch += ".partial";
  if (auto r = run_into(tool, std::move(arguments), scratch, display_name); !r) {
    std::error_code ignored;
    fs::remove(scratch, ignored);
    return r;
  }
  if (::rename(scratch.c_str(), path.c_str()) != 0) return std::unexpected(ElfError::io(errno));
  return {};
}

// An advisory lock on a cache entry directory, held for the whole of one
// compile (exclusive) or one hit check (shared). The lock lives on the
// directory itself, so nothing is added to the entry, and the kernel drops it
// when the process ends, however it ends.
class EntryLock {
 public:
  static ElfResult<EntryLock> acquire(const fs::path& directory, int operation) {
    EntryLock lock;
    do {
      lock.fd_.fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (lock.fd_.fd < 0 && errno == EINTR);
    if (lock.fd_.fd < 0) return std::unexpected(ElfError::io(errno));
    int rc;
    do {
      rc = ::flock(lock.fd_.fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(ElfError::io(errno));
    return lock;
  }

 private:
  Fd fd_;
};

bool complete_entry(const KernelArtifact& artifact) {
  return regular_file(artifact.object) && regular_file(artifact.metadata) && regular_file(artifact.program) &&
         artifact.inspect().has_value();
}

// A cache directory must belong to the current user and be writable by
// nobody else.
ElfResult<void> check_owner_and_mode(const struct stat& st, const std::string& shown) {
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(ElfError::io(fmt::format(
        "kernel cache directory {} belongs to another user (uid {}); set IPU_KERNEL_CACHE to a private directory",
        shown, st.st_uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(ElfError::io(fmt::format(
        "kernel cache directory {} is writable by other users (mode {:o}); set IPU_KERNEL_CACHE to a private "
        "directory",
        shown, st.st_mode & 07777)));
  }
  return {};
}

// The root named by the environment may already exist: it must then be a
// directory of the current user that nobody else can write. A missing root
// is created with its parents, the root itself private to the user.
ElfResult<void> check_named_root(const fs::path& named) {
  // An empty value names the current directory.
  const fs::path root = named.empty() ? fs::path(".") : named;
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    if (root.has_parent_path() && root.parent_path() != root) {
      fs::create_directories(root.parent_path(), ec);
      if (ec) return std::unexpected(ElfError::io(ec.value()));
    }
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ElfError::io(errno));
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(ElfError::io(errno));
  const std::string shown = support::path_text(root);
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(ElfError::io(fmt::format("kernel cache directory {} is not a directory", shown)));
  }
  return check_owner_and_mode(st, shown);
}

}  // namespace

ElfResult<support::Sha256> KernelArtifact::digest() const {
  auto bytes = support::read_file(object);
  if (!bytes) return std::unexpected(ElfError::io(bytes.error().code));
  return support::sha256(*bytes);
}

ElfResult<ObjectSummary> KernelArtifact::inspect() const {
  auto bytes = support::read_file(object);
  if (!bytes) return std::unexpected(ElfError::io(bytes.error().code));
  return inspect_object(*bytes);
}

Toolchain Toolchain::from_sdk(const fs::path& sdk) {
  return Toolchain{sdk / "bin" / "popc", sdk / "bin" / "pop-objdump", "ipu21"};
}

std::vector<std::string> effective_flags(std::span<const std::string> flags) {
  std::vector<std::string> out;
  out.reserve(flags.size() + 1);
  bool optimisation = false;
  for (const auto& flag : flags) optimisation = optimisation || is_optimisation_flag(flag);
  if (!optimisation) out.emplace_back("-O2");
  out.insert(out.end(), flags.begin(), flags.end());
  return out;
}

ElfResult<void> hash_tool_identity(support::Sha256Hasher& hasher, const fs::path& tool) {
  std::error_code ec;
  fs::path resolved = fs::canonical(tool, ec);
  if (ec) return std::unexpected(ElfError::io(ec.value()));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return std::unexpected(ElfError::io(errno));
  hasher.update(resolved.native());
  append_u64(hasher, static_cast<std::uint64_t>(st.st_size));
  // A modification time before the epoch counts as zero.
  const bool before_epoch = st.st_mtim.tv_sec < 0;
  append_u64(hasher, before_epoch ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  append_u32(hasher, before_epoch ? 0 : static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return {};
}

ElfResult<support::Sha256> Toolchain::cache_key(const fs::path& source, std::span<const std::string> flags) const {
  auto contents = support::read_file(source);
  if (!contents) return std::unexpected(ElfError::io(contents.error().code));
  support::Sha256Hasher hasher;
  append_terminated(hasher, "strovan-kernel-cache-v1");
  append_terminated(hasher, target);
  hasher.update(*contents);
  hasher.update(std::string_view("\0", 1));
  for (const auto& flag : effective_flags(flags)) append_terminated(hasher, flag);
  if (auto r = hash_tool_identity(hasher, popc); !r) return std::unexpected(r.error());
  if (auto r = hash_tool_identity(hasher, objdump); !r) return std::unexpected(r.error());
  return hasher.finish();
}

ElfResult<KernelArtifact> Toolchain::cached_artifact(const fs::path& source, std::span<const std::string> flags) const {
  auto key = cache_key(source, flags);
  if (!key) return std::unexpected(key.error());
  const fs::path entry = kernel_cache_root().path / support::hex_lower(*key);
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

CacheRoot kernel_cache_root() {
  if (const char* cache = std::getenv("IPU_KERNEL_CACHE")) return {fs::path(cache), false};
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) return {fs::path(xdg) / "strovan" / "kernels", false};
  if (const char* home = std::getenv("HOME")) return {fs::path(home) / ".cache" / "strovan" / "kernels", false};
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return {temp / "strovan-kernels", true};
}

ElfResult<void> secure_private_directory(const fs::path& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ElfError::io(errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(ElfError::io(errno));
  const std::string shown = support::path_text(root);
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(ElfError::io(fmt::format(
        "kernel cache directory {} is not a directory of its own (set IPU_KERNEL_CACHE to a private directory)",
        shown)));
  }
  return check_owner_and_mode(st, shown);
}

ElfResult<KernelArtifact> Toolchain::compile(const fs::path& source, const fs::path& output_directory,
                                             std::string_view name, std::span<const std::string> flags) const {
  auto artifact = cached_artifact(source, flags);
  if (!artifact) return std::unexpected(artifact.error());
  // The root must be private before anything in it is trusted or written:
  // the shared fallback in the temporary directory as well as a root named
  // by the environment.
  if (CacheRoot root = kernel_cache_root(); root.shared_temporary) {
    if (auto r = secure_private_directory(root.path); !r) return std::unexpected(r.error());
  } else if (auto r = check_named_root(root.path); !r) {
    return std::unexpected(r.error());
  }
  const std::string source_text = support::path_text(source);
  const fs::path entry = artifact->object.parent_path();
  std::error_code ec;
  if (fs::is_directory(entry, ec)) {
    // A shared lock waits for a compile of the same key in another process.
    auto shared = EntryLock::acquire(entry, LOCK_SH);
    if (!shared) return std::unexpected(shared.error());
    if (complete_entry(*artifact)) {
      IPU_DEBUG(kTarget, "using cached kernel artifact", {"source", source_text}, {"name", name});
      return artifact;
    }
  }
  IPU_INFO(kTarget, "compiling kernel", {"source", source_text}, {"name", name}, {"target", target});

  if (auto r = make_directories(output_directory); !r) return std::unexpected(r.error());
  if (auto r = make_directories(entry); !r) return std::unexpected(r.error());
  // One compile of a key at a time; another process may have completed the
  // entry while this one waited for the lock.
  auto lock = EntryLock::acquire(entry, LOCK_EX);
  if (!lock) return std::unexpected(lock.error());
  if (complete_entry(*artifact)) {
    IPU_DEBUG(kTarget, "using cached kernel artifact", {"source", source_text}, {"name", name});
    return artifact;
  }
  // The metadata is the last file made: without it the entry is a miss
  // until this compile has finished every step.
  fs::remove(artifact->metadata, ec);

  std::vector<std::string> arguments{"--target", target};
  for (auto& flag : effective_flags(flags)) arguments.push_back(std::move(flag));
  arguments.push_back(source.native());
  arguments.push_back("-o");
  arguments.push_back(artifact->program.native());
  if (auto r = run(ChildProcess{popc, std::move(arguments)}, "popc"); !r) return std::unexpected(r.error());
  if (auto r = run_into_atomically(objdump, {"extract", target, artifact->program.native()}, artifact->object,
                                   "pop-objdump extract");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run_into_atomically(objdump, {"metadata", target, artifact->program.native()}, artifact->metadata,
                                   "pop-objdump metadata");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto summary = artifact->inspect(); !summary) return std::unexpected(summary.error());
  IPU_INFO(kTarget, "kernel artifact created", {"object", support::path_text(artifact->object)},
           {"metadata", support::path_text(artifact->metadata)});
  return artifact;
}

}  // namespace ipu::elf
