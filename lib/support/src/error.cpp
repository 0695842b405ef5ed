/*
 * context pushes a new outermost message over an existing error, and report renders the chain for
 * standard error.
 */
#include "ipu/support/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace ipu::support {

Error Error::context(std::string context, const Error& inner) {
  std::vector<std::string> causes;
  causes.reserve(inner.causes_.size() + 1);
  // The inner message becomes cause 0, ahead of the inner causes, so repeated wrapping lists
  // messages from outermost to innermost.
  causes.push_back(inner.message_);
  causes.insert(causes.end(), inner.causes_.begin(), inner.causes_.end());
  return Error(std::move(context), std::move(causes));
}

namespace {
// Append `text`, indenting every continuation line by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message_;
  out.push_back('\n');
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    // A single cause is indented without an index. Several causes are numbered from 0 in five
    // right-aligned columns, and their continuation lines are indented to match.
    if (causes_.size() == 1) {
      out += "    ";
      append_indented(out, causes_[0], 4);
      out.push_back('\n');
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes_[i], 7);
        out.push_back('\n');
      }
    }
  }
  return out;
}

std::string os_error_message(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message pointer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace ipu::support
