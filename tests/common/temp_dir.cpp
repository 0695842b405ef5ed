/*
 * Creates a uniquely named directory under the system temp path on construction and removes it
 * with all contents on destruction.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <string>

namespace ipu::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "strovan-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ipu::test
