/*
 * Builds ElfError values and renders them: io turns an errno into the operating system's message,
 * and message puts a label chosen by the error kind before the stored detail.
 */
#include "ipu/elf/error.hpp"

#include "ipu/support/error.hpp"

namespace ipu::elf {

ElfError ElfError::io(int errnum) { return {Kind::Io, support::os_error_message(errnum)}; }

std::string ElfError::message() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::Io: prefix = "I/O error: "; break;
    case Kind::Object: prefix = "object error: "; break;
    case Kind::Json: prefix = "JSON error: "; break;
    case Kind::Tool: prefix = "tool failed: "; break;
    case Kind::Link: prefix = "link error: "; break;
  }
  return prefix + detail_;
}

}  // namespace ipu::elf
