/*
 * Runs the kernel-compile command through run_cli against a StandInSdk and a per-test cache, and
 * checks the compile cache. It covers how the entry key depends on target, source, flags and tool
 * files, when an entry is reused or rebuilt, how tool failures read, and which cache roots are
 * accepted. An entry directory holds kernel.gp from popc, kernel.o extracted from it, and
 * kernel.json from the metadata step; a hit makes no tool calls. The root lookup, the key's byte
 * stream and the child-process helpers are also tested directly.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "ipu/elf/toolchain.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/text.hpp"
#include "run_cli.hpp"
#include "stand_in_sdk.hpp"
#include "temp_dir.hpp"

namespace elf = ipu::elf;
namespace fs = std::filesystem;
using ipu::test::CliResult;
using ipu::test::result_lines;
using ipu::test::run_cli;

namespace {

// Each test gets a fresh temporary directory holding the SDK, add.c, the cache and the output
// directory. dir is declared first because sdk, source, cache and out are built from it.
class KernelCompile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ipu::support::write_file(source, std::string_view("void add() {}\n"))); }

  // Flags after -- go to the compiler. IPU_KERNEL_CACHE is filled in only when the caller did not
  // mention it, so an explicit std::nullopt keeps it unset.
  CliResult compile(const std::vector<std::string>& flags = {}, ipu::test::CliOptions options = {}) const {
    std::vector<std::string> args{"kernel-compile", source.string(), out.string(), "--sdk", sdk.root().string()};
    if (!flags.empty()) {
      args.push_back("--");
      args.insert(args.end(), flags.begin(), flags.end());
    }
    if (!options.env.contains("IPU_KERNEL_CACHE")) options.env["IPU_KERNEL_CACHE"] = cache.string();
    return run_cli(args, options);
  }

  // Predicts the entry directory with the same Toolchain::cache_key call the command uses. The key
  // depends on the tool files, so tests compute it again after touching them.
  fs::path entry(const std::vector<std::string>& flags = {}) const {
    auto key = elf::Toolchain::from_sdk(sdk.root()).cache_key(source, flags);
    EXPECT_TRUE(key);
    return cache / ipu::support::hex_lower(*key);
  }

  // The three lines calls.log must hold after one full compile, in order: popc writes kernel.gp
  // into the entry, then extract and metadata read it.
  std::vector<std::string> tool_calls(const fs::path& entry_dir, const std::string& flags = "-O2") const {
    const std::string program = (entry_dir / "kernel.gp").string();
    return {"popc --target ipu21 " + flags + " " + source.string() + " -o " + program,
            "pop-objdump extract ipu21 " + program, "pop-objdump metadata ipu21 " + program};
  }

  ipu::test::TempDir dir;
  ipu::test::StandInSdk sdk{dir / "sdk", ipu::test::sample_kernel_object()};
  fs::path source = dir / "add.c";
  fs::path cache = dir / "cache";
  fs::path out = dir / "out";
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(KernelCompile, SecondCompileUsesTheCache) {
  const fs::path e = entry();
  CliResult first = compile();
  ASSERT_EQ(first.status, 0) << first.err;
  // The digest is over the object bytes, which popc copies unchanged and extract prints as they
  // are.
  const auto digest = ipu::support::hex_lower(ipu::support::sha256(ipu::test::sample_kernel_object()));
  const std::vector<std::string> lines = {"object=" + (e / "kernel.o").string(),
                                          "metadata=" + (e / "kernel.json").string(), "sha256=" + digest,
                                          "defined=main,scale", "relocations=[1, 4]"};
  EXPECT_EQ(result_lines(first.out), lines);
  EXPECT_EQ(sdk.calls(), tool_calls(e));
  EXPECT_TRUE(contains(first.out, "compiling kernel source=\"" + source.string() + "\" name=\"add\" target=\"ipu21\""))
      << first.out;
  EXPECT_TRUE(contains(first.out, "kernel artifact created object=\"" + (e / "kernel.o").string() + "\" metadata=\"" +
                                      (e / "kernel.json").string() + "\""))
      << first.out;
  EXPECT_EQ(ipu::support::read_text_file(e / "kernel.json").value(),
            "{\"target\":\"ipu21\",\"program\":\"kernel.gp\"}\n");
  // The output directory is created, but nothing is put in it; artifacts are reported by their
  // paths inside the cache.
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));

  ipu::test::CliOptions debug;
  debug.env["STROVAN_LOG"] = "ipu_elf=debug";
  CliResult second = compile({}, debug);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(result_lines(second.out), lines);
  // Still the three calls of the first compile, so the hit ran no tool.
  EXPECT_EQ(sdk.calls().size(), 3u);
  EXPECT_TRUE(contains(second.out, "using cached kernel artifact source=\"" + source.string() + "\" name=\"add\""))
      << second.out;
  EXPECT_FALSE(contains(second.out, "compiling kernel"));
}

TEST_F(KernelCompile, OptimisationFlagsReplaceTheDefault) {
  struct Case {
    std::vector<std::string> flags;
    std::string popc_flags;
  };
  // Flags beginning with -O replace the default -O2, as -O3, -O and -Os show. "-DO3" merely
  // contains O3 and "-o" is lowercase, so both keep -O2 in front.
  const std::vector<Case> cases = {
      {{"-O3"}, "-O3"},
      {{"-O"}, "-O"},
      {{"-g", "-Os"}, "-g -Os"},
      {{"-DO3"}, "-O2 -DO3"},
      {{"-o"}, "-O2 -o"},
  };
  // Seeded with the default entry, so each flag set must produce a key different from it and from
  // every other set.
  std::set<fs::path> entries{entry()};
  for (const Case& c : cases) {
    sdk.clear_calls();
    CliResult r = compile(c.flags);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path e = entry(c.flags);
    EXPECT_EQ(sdk.calls(), tool_calls(e, c.popc_flags)) << c.popc_flags;
    EXPECT_TRUE(entries.insert(e).second) << c.popc_flags << " shares an entry";
  }
  // Flags "-O2" given explicitly and the implicit default are one entry.
  EXPECT_EQ(entry({"-O2"}), entry());
}

TEST_F(KernelCompile, FlagOrderChangesTheEntry) {
  ASSERT_EQ(compile({"-DA", "-DB"}).status, 0);
  ASSERT_EQ(compile({"-DB", "-DA"}).status, 0);
  EXPECT_NE(entry({"-DA", "-DB"}), entry({"-DB", "-DA"}));
  // Two compiles of three tool calls each: the second order missed the first order's entry.
  EXPECT_EQ(sdk.calls().size(), 6u);
  EXPECT_TRUE(fs::exists(entry({"-DA", "-DB"}) / "kernel.o"));
  EXPECT_TRUE(fs::exists(entry({"-DB", "-DA"}) / "kernel.o"));
}

TEST_F(KernelCompile, TouchingAToolRecompiles) {
  ASSERT_EQ(compile().status, 0);
  for (const fs::path& tool : {sdk.popc(), sdk.objdump()}) {
    const fs::path before = entry();
    // Moving the modification time by 5 seconds changes the key, so the old entry no longer
    // matches and all three tools run again.
    fs::last_write_time(tool, fs::last_write_time(tool) + std::chrono::seconds(5));
    sdk.clear_calls();
    CliResult r = compile();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(entry(), before);
    EXPECT_EQ(sdk.calls(), tool_calls(entry()));
  }
  // Sub-second changes count too.
  const fs::path before = entry();
  // 1000 ns is less than a second; the key includes the nanosecond part of the time.
  fs::last_write_time(sdk.popc(), fs::last_write_time(sdk.popc()) + std::chrono::nanoseconds(1000));
  EXPECT_NE(entry(), before);
}

TEST_F(KernelCompile, IncompleteOrBrokenEntriesAreRebuilt) {
  ASSERT_EQ(compile().status, 0);
  const fs::path e = entry();
  for (const char* damage : {"remove kernel.json", "remove kernel.gp", "corrupt kernel.o"}) {
    if (std::string(damage) == "corrupt kernel.o") {
      ASSERT_TRUE(ipu::support::write_file(e / "kernel.o", std::string_view("not an object")));
    } else {
      // substr(7) strips "remove " from the label, leaving the file name.
      fs::remove(e / std::string(damage).substr(7));
    }
    sdk.clear_calls();
    CliResult r = compile();
    ASSERT_EQ(r.status, 0) << r.err;
    // Each damage leads to a full rebuild into the same entry directory, because the key itself is
    // unchanged.
    EXPECT_EQ(sdk.calls(), tool_calls(e)) << damage;
    EXPECT_TRUE(fs::exists(e / "kernel.json")) << damage;
  }
}

TEST_F(KernelCompile, ToolFailures) {
  sdk.fail_popc(true);
  CliResult r = compile();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: tool failed: popc exited with exit status: 1\n");
  EXPECT_TRUE(result_lines(r.out).empty());
  // Only popc was logged: the objdump steps do not start after popc fails.
  EXPECT_EQ(sdk.calls().size(), 1u);

  sdk.fail_popc(false);
  sdk.kill_objdump(true);
  r = compile();
  EXPECT_EQ(r.status, 1);
  // A killed child is reported with its signal number and name.
  EXPECT_EQ(r.err, "Error: tool failed: pop-objdump extract exited with signal: 9 (SIGKILL)\n");

  // The partial entry is replaced by the next compile.
  sdk.kill_objdump(false);
  r = compile();
  EXPECT_EQ(r.status, 0) << r.err;
  // Five result lines mean a complete compile, so the entry the killed extract left behind was not
  // taken for a hit.
  EXPECT_EQ(result_lines(r.out).size(), 5u);
}

TEST_F(KernelCompile, RejectsAnExtractedObjectForAnotherMachine) {
  ipu::test::elf::ObjectWriter arm;
  // The error reports machine 40 as 0x28. popc copies this object, so extract hands it to the
  // linker.
  arm.machine = 40;
  arm.text(".text", ipu::test::elf::Bytes(4, 0));
  ipu::test::StandInSdk other(dir / "other-sdk", arm.build());
  CliResult r = run_cli({"kernel-compile", source.string(), out.string(), "--sdk", other.root().string()},
                        {.env = {{"IPU_KERNEL_CACHE", cache.string()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: link error: ELF machine 0x28 is not Colossus\n");
}

TEST_F(KernelCompile, MissingInputsAreIoErrors) {
  CliResult no_sdk = run_cli({"kernel-compile", source.string(), out.string(), "--sdk", (dir / "none").string()},
                             {.env = {{"IPU_KERNEL_CACHE", cache.string()}}});
  EXPECT_EQ(no_sdk.status, 1);
  // Both missing paths come back as I/O errors carrying the OS error 2.
  EXPECT_EQ(no_sdk.err, "Error: I/O error: No such file or directory (os error 2)\n");
  CliResult no_source = run_cli({"kernel-compile", (dir / "none.c").string(), out.string(), "--sdk",
                                 sdk.root().string()},
                                {.env = {{"IPU_KERNEL_CACHE", cache.string()}}});
  EXPECT_EQ(no_source.status, 1);
  EXPECT_EQ(no_source.err, "Error: I/O error: No such file or directory (os error 2)\n");
  // No tool ran in either case.
  EXPECT_TRUE(sdk.calls().empty());
}

TEST_F(KernelCompile, NameAndSdkFromTheEnvironment) {
  // Without --sdk the root comes from POPLAR_SDK_ENABLED, and --name replaces the name the other
  // tests get from the source, "add".
  CliResult r = run_cli({"kernel-compile", source.string(), out.string(), "--name", "adder"},
                        {.env = {{"IPU_KERNEL_CACHE", cache.string()}, {"POPLAR_SDK_ENABLED", sdk.root().string()}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "name=\"adder\"")) << r.out;
}

TEST_F(KernelCompile, SharedTemporaryCacheIsPrivate) {
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const fs::path root = tmp / "strovan-kernels";
  ipu::test::CliOptions fallback;
  // With the named roots unset, only TMPDIR remains, which makes the root a shared temporary
  // directory under it.
  fallback.env = {{"IPU_KERNEL_CACHE", std::nullopt},
                  {"XDG_CACHE_HOME", std::nullopt},
                  {"HOME", std::nullopt},
                  {"TMPDIR", tmp.string()}};
  CliResult r = compile({}, fallback);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  // lstat, not stat, so a symbolic link would be examined itself. The newly made root must have
  // mode 0700.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(result_lines(r.out)[0], "object=" + (root / entry().filename() / "kernel.o").string());

  // Mode 777 lets other users write the root, so the next compile refuses it.
  fs::permissions(root, fs::perms::all);
  r = compile({}, fallback);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: I/O error: kernel cache directory " + root.string() +
                       " is writable by other users (mode 777); set IPU_KERNEL_CACHE to a private directory\n");

  fs::remove_all(root);
  // Once the root is a symbolic link to another directory, it is refused as not a directory of its
  // own.
  fs::create_directory_symlink(dir / "cache", root);
  r = compile({}, fallback);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: I/O error: kernel cache directory " + root.string() +
                       " is not a directory of its own (set IPU_KERNEL_CACHE to a private directory)\n");

  // Changing the owner needs root privileges, so this check runs only as root. Any uid other than
  // the caller's triggers the refusal.
  if (::geteuid() == 0) {
    fs::remove(root);
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(root.c_str(), 54321, 54321), 0);
    r = compile({}, fallback);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: I/O error: kernel cache directory " + root.string() +
                         " belongs to another user (uid 54321); set IPU_KERNEL_CACHE to a private directory\n");
  }
}

// A compile that fails after a tool wrote part of its output must not leave
// an entry the next compile takes for a hit.
TEST_F(KernelCompile, FailedMetadataStepLeavesNoHit) {
  // The entry path is known before the run, since the key does not depend on the outcome.
  const fs::path e = entry();
  sdk.fail_metadata(true);
  CliResult r = compile();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: tool failed: pop-objdump metadata exited with exit status: 3\n");
  // The half-written JSON must not remain as kernel.json, where a later compile would see a
  // complete entry.
  EXPECT_FALSE(fs::exists(e / "kernel.json"));

  sdk.fail_metadata(false);
  sdk.clear_calls();
  r = compile();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sdk.calls(), tool_calls(e));
  EXPECT_EQ(ipu::support::read_text_file(e / "kernel.json").value(),
            "{\"target\":\"ipu21\",\"program\":\"kernel.gp\"}\n");

  // A failure while the entry is rebuilt also hides the old metadata.
  ASSERT_TRUE(ipu::support::write_file(e / "kernel.o", std::string_view("not an object")));
  sdk.fail_metadata(true);
  EXPECT_EQ(compile().status, 1);
  sdk.fail_metadata(false);
  sdk.clear_calls();
  r = compile();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sdk.calls(), tool_calls(e));
}

// Several programs compiling one key at once all succeed with the same
// complete entry, and the tools run once.
TEST_F(KernelCompile, ConcurrentCompilesOfOneKey) {
  const fs::path e = entry();
  for (int round = 0; round < 6; ++round) {
    // Each round starts without the entry, so all three processes try to build it at once.
    fs::remove_all(e);
    sdk.clear_calls();
    std::vector<std::future<CliResult>> runs;
    for (int k = 0; k < 3; ++k) runs.push_back(std::async(std::launch::async, [this] { return compile(); }));
    for (auto& run : runs) {
      CliResult r = run.get();
      ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
      EXPECT_EQ(result_lines(r.out).size(), 5u);
    }
    // Three calls in total: one process ran the tools, and the other two still got complete
    // results.
    EXPECT_EQ(sdk.calls().size(), 3u) << "round " << round;
  }
}

// A cache root named by the environment is refused when other users could
// write it, as the temporary fallback is.
TEST_F(KernelCompile, NamedCacheRootsMustBePrivate) {
  struct Case {
    const char* variable;
    fs::path value;
    fs::path root;
  };
  // IPU_KERNEL_CACHE names the root itself, while XDG_CACHE_HOME and HOME get strovan/kernels and
  // .cache/strovan/kernels appended.
  const std::vector<Case> cases = {
      {"IPU_KERNEL_CACHE", dir / "shared", dir / "shared"},
      {"XDG_CACHE_HOME", dir / "xdg", dir / "xdg" / "strovan" / "kernels"},
      {"HOME", dir / "home", dir / "home" / ".cache" / "strovan" / "kernels"},
  };
  for (const Case& c : cases) {
    ipu::test::CliOptions options;
    // All three are cleared first, so only the variable under test chooses the root.
    options.env = {{"IPU_KERNEL_CACHE", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}};
    options.env[c.variable] = c.value.string();
    // A missing root is made private to the user.
    CliResult r = compile({}, options);
    ASSERT_EQ(r.status, 0) << c.variable << ": " << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(c.root.c_str(), &st), 0) << c.variable;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.variable;

    fs::permissions(c.root, fs::perms::all);
    r = compile({}, options);
    EXPECT_EQ(r.status, 1) << c.variable;
    EXPECT_EQ(r.err, "Error: I/O error: kernel cache directory " + c.root.string() +
                         " is writable by other users (mode 777); set IPU_KERNEL_CACHE to a private directory\n")
        << c.variable;
  }
}

// The cache root comes from the first variable present, even when empty.
TEST(KernelCacheRoot, FollowsTheEnvironment) {
  // The lookup order: the first of these that is set decides the root.
  const char* names[] = {"IPU_KERNEL_CACHE", "XDG_CACHE_HOME", "HOME", "TMPDIR"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The real values are saved and restored at the end, because setenv changes the environment of
    // the whole test process.
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ipu::test::TempDir scratch;
  struct Case {
    std::map<std::string, std::string> env;
    fs::path root;
    bool shared;
  };
  // An empty IPU_KERNEL_CACHE still wins and yields an empty path, and an empty XDG_CACHE_HOME
  // yields the relative strovan/kernels. Only the TMPDIR fallback is marked shared_temporary.
  const std::vector<Case> cases = {
      {{{"IPU_KERNEL_CACHE", "/c"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/c", false},
      {{{"IPU_KERNEL_CACHE", ""}, {"HOME", "/h"}}, "", false},
      {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/x/strovan/kernels", false},
      {{{"XDG_CACHE_HOME", ""}}, "strovan/kernels", false},
      {{{"HOME", "/h"}}, "/h/.cache/strovan/kernels", false},
      {{{"TMPDIR", scratch.path().string()}}, scratch / "strovan-kernels", true},
  };
  for (const Case& c : cases) {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    elf::CacheRoot root = elf::kernel_cache_root();
    EXPECT_EQ(root.path, c.root);
    EXPECT_EQ(root.shared_temporary, c.shared);
  }
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

// The key is the SHA-256 of a fixed byte stream; entries written by other
// builds of this program stay valid only while it does not change.
TEST(KernelCacheKey, HashesTheDocumentedStream) {
  ipu::test::TempDir dir;
  ipu::test::StandInSdk sdk(dir / "sdk", ipu::test::sample_kernel_object());
  // Tools reached through a symbolic link hash their resolved path.
  fs::create_directory_symlink(sdk.root(), dir / "link");
  const fs::path source = dir / "k.c";
  ASSERT_TRUE(ipu::support::write_file(source, std::string_view("abc")));

  using namespace std::string_literals;
  // Stream layout: a version tag, the target, the source contents, the default -O2 and then the
  // user flags, each ended by a NUL. Then, for each tool, comes its canonical path, its size as 8
  // little-endian bytes, its modification seconds as 8 and its nanoseconds as 4.
  std::string stream = "strovan-kernel-cache-v1\0ipu21\0abc\0-O2\0-g\0"s;
  for (const fs::path& tool : {sdk.popc(), sdk.objdump()}) {
    struct stat st {};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    stream += fs::canonical(tool).string();
    auto le = [&](std::uint64_t v, int bytes) {
      // Appends v least significant byte first, keeping only its low bytes bytes.
      for (int i = 0; i < bytes; ++i) stream.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(static_cast<std::uint64_t>(st.st_size), 8);
    le(static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
    le(static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
  }
  auto key = elf::Toolchain::from_sdk(dir / "link").cache_key(source, std::vector<std::string>{"-g"});
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(ipu::support::hex_lower(*key), ipu::support::hex_lower(ipu::support::sha256(stream)));
}

TEST(ChildProcess, ExitStatusTexts) {
  // exit_status_text takes a raw wait status: an exit code sits in bits 8 to 15, a signal in the
  // low 7 bits, and 0x80 marks a core dump.
  EXPECT_EQ(elf::exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(elf::exit_status_text(0), "exit status: 0");
  EXPECT_EQ(elf::exit_status_text(SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(elf::exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");

  // Arguments reach the child unchanged, without a shell in between.
  ipu::test::TempDir dir;
  const fs::path out = dir / "out.txt";
  FILE* file = std::fopen(out.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The child's standard output goes to the given descriptor. The space, $HOME and * come back as
  // written, which a shell would have split or expanded.
  auto r = elf::run({"/bin/echo", {"a b", "$HOME", "*"}, fileno(file)}, "echo");
  std::fclose(file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ipu::support::read_text_file(out).value(), "a b $HOME *\n");
  // A program that does not exist fails as an I/O error with OS error 2, not as a tool failure.
  auto missing = elf::run({dir / "missing", {}}, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
  // A non-zero exit is a tool failure, named by the second argument.
  auto failed = elf::run({"/bin/sh", {"-c", "exit 3"}}, "sh");
  EXPECT_EQ(failed.error().message(), "tool failed: sh exited with exit status: 3");
}
