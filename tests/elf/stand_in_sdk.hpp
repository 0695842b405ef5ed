#pragma once
// A stand-in for the SDK's bin/popc and bin/pop-objdump: shell scripts that
// accept the toolchain's command lines, record each call in calls.log and
// produce a fixed Colossus object (kernel.o in the SDK folder) and JSON
// metadata.

#include <filesystem>
#include <string>
#include <vector>

#include "ipu/test/elf_writer.hpp"

namespace ipu::test {

class StandInSdk {
 public:
  StandInSdk(std::filesystem::path root, const elf::Bytes& object);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path popc() const { return root_ / "bin" / "popc"; }
  std::filesystem::path objdump() const { return root_ / "bin" / "pop-objdump"; }

  // Every tool call so far, one line each ("popc --target ipu21 ...").
  std::vector<std::string> calls() const;
  void clear_calls() const;

  // Makes popc exit with status 1, or pop-objdump kill itself with SIGKILL.
  void fail_popc(bool on) const;
  void kill_objdump(bool on) const;
  // Makes pop-objdump metadata write half its JSON and exit with status 3.
  void fail_metadata(bool on) const;

 private:
  std::filesystem::path root_;
};

// The object the stand-in compiler produces: defines "main" and "scale",
// needs "expf", and uses relocation types 1 and 4.
elf::Bytes sample_kernel_object();

}  // namespace ipu::test
