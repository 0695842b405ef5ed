/*
 * Builds all output in one string. `counts_` holds one counter per open object or array, giving
 * the number of elements written so far, and its depth sets the indentation. Every key and value
 * passes through `element()`, which writes a comma before each element after the first and then a
 * newline. A key sets `after_key_` so that the value after it stays on the key's line. Opens and
 * closes must pair up, and `take()` moves the string out.
 */
#pragma once
// The JSON writer of the query outputs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/profile/text.hpp"

namespace ipu::profile {

// A pretty-printing JSON writer with two-space indentation; keys are written
// in the order the caller gives them.
class JsonWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    element();
    append_json_string(out_, name);
    out_ += ": ";
    after_key_ = true;
  }
  void value(std::string_view text) {
    element();
    append_json_string(out_, text);
  }
  void value(std::uint64_t number) {
    element();
    out_ += std::to_string(number);
  }
  void value(std::int64_t number) {
    element();
    out_ += std::to_string(number);
  }
  void value(double number) {
    element();
    out_ += json_float(number);
  }
  void literal(std::string_view text) {
    element();
    out_ += text;
  }
  void null() {
    element();
    out_ += "null";
  }
  std::string take() { return std::move(out_); }

 private:
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!counts_.empty()) {
      if (counts_.back()++ > 0) out_ += ',';
      newline();
    }
  }
  void open(char c) {
    element();
    out_ += c;
    counts_.push_back(0);
  }
  void close(char c) {
    // An empty container closes on its own line, giving `{}` or `[]`.
    bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty) newline();
    out_ += c;
  }
  void newline() {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }

  std::string out_;
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
};

}  // namespace ipu::profile
