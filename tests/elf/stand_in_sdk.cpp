/*
 * Builds the directory behind StandInSdk. Two shell scripts under root/bin append their command
 * lines to root/calls.log and change behaviour according to marker files in root, and kernel.o is
 * the object the compiler script copies. Tests flip markers between runs with the setters and read
 * the log back with calls().
 */
#include "stand_in_sdk.hpp"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "ipu/support/io.hpp"

namespace ipu::test {

namespace fs = std::filesystem;

namespace {

// Locates root as the parent of the script's directory and exits 1 when popc.fail exists.
// Otherwise it copies kernel.o to the path that follows -o.
constexpr const char* kPopc = R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")/.." && pwd)
echo "popc $*" >> "$here/calls.log"
if [ -e "$here/popc.fail" ]; then exit 1; fi
out=
while [ $# -gt 0 ]; do
  if [ "$1" = "-o" ]; then out=$2; shift; fi
  shift
done
cp "$here/kernel.o" "$out"
)SH";

// The arguments are subcommand, target and program. extract prints the program file, which popc
// copied from kernel.o. metadata prints JSON holding the target and the program's basename. Any
// other subcommand exits 2.
constexpr const char* kObjdump = R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")/.." && pwd)
echo "pop-objdump $*" >> "$here/calls.log"
if [ -e "$here/objdump.kill" ]; then kill -9 $$; fi
if [ -e "$here/metadata.fail" ] && [ "$1" = metadata ]; then printf '{"target":"%s",' "$2"; exit 3; fi
case "$1" in
  extract) cat "$3" ;;
  metadata) printf '{"target":"%s","program":"%s"}\n' "$2" "$(basename "$3")" ;;
  *) exit 2 ;;
esac
)SH";

void write_script(const fs::path& path, const char* text) {
  // Throws when the script cannot be written; mode 0755 lets it be run as a program.
  if (!support::write_file(path, std::string_view(text))) throw std::runtime_error("cannot write " + path.string());
  ::chmod(path.c_str(), 0755);
}

void set_marker(const fs::path& path, bool on) {
  if (on) {
    (void)support::write_file(path, std::string_view(""));
  } else {
    fs::remove(path);
  }
}

}  // namespace

StandInSdk::StandInSdk(fs::path root, const elf::Bytes& object) : root_(std::move(root)) {
  fs::create_directories(root_ / "bin");
  write_script(popc(), kPopc);
  write_script(objdump(), kObjdump);
  (void)support::write_file(root_ / "kernel.o", object);
}

// A missing log leaves the stream failed, so no calls yields an empty list.
std::vector<std::string> StandInSdk::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(root_ / "calls.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void StandInSdk::clear_calls() const { fs::remove(root_ / "calls.log"); }
void StandInSdk::fail_popc(bool on) const { set_marker(root_ / "popc.fail", on); }
void StandInSdk::kill_objdump(bool on) const { set_marker(root_ / "objdump.kill", on); }
void StandInSdk::fail_metadata(bool on) const { set_marker(root_ / "metadata.fail", on); }

// Both relocations target the undefined expf: type 4 at offset 0 and type 1 at offset 8.
elf::Bytes sample_kernel_object() {
  using namespace elf;
  ObjectWriter w;
  auto text = w.text(".text", words({0, 0, 0}));
  auto data = w.data(".data", words({0x3f800000}));
  w.symbol("main", static_cast<std::uint16_t>(text));
  w.symbol("scale", static_cast<std::uint16_t>(data), 0, kObject);
  auto expf = w.undefined("expf");
  w.rela(text, 0, expf, 4);
  w.rela(text, 8, expf, 1);
  return w.build();
}

}  // namespace ipu::test
