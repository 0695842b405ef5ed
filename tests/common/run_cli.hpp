#pragma once
// Runs the built strovan-cli as a user would and captures what it prints.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ipu::test {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Whether this build runs under AddressSanitizer, whose shadow memory does
// not fit under an address space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

struct CliOptions {
  // Variables set for the child on top of a clean base environment
  // (NO_COLOR=1 unless given here). std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string working_directory;
  std::string stdin_text;
  // A limit on the child's address space in bytes (RLIMIT_AS), for runs
  // that must stay within a memory budget. Not applied under
  // AddressSanitizer: the run then checks the outcome without the budget.
  std::optional<std::uint64_t> address_space_limit;
};

CliResult run_cli(const std::vector<std::string>& args, const CliOptions& options = {});

// Lines of standard output that are not log lines (result lines only).
std::vector<std::string> result_lines(const std::string& out);

// Drops the timestamp of text log lines so they can be compared.
std::string strip_timestamps(const std::string& out);

}  // namespace ipu::test
