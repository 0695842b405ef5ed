/*
 * Parses host manifest text into a HostExchange. Lines are split on LF, anything after '#' is
 * dropped, and the rest is split on Unicode white space. The first non-blank line must be the
 * header 'IPU-HOST-EXCHANGE 1'. Each later line is chosen by its keyword and token count, and its
 * numbers are decimal and bounded by the target field's type. Input and output lines attach slices
 * to a call named on an earlier line.
 */
#include "host_manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "../value_parsers.hpp"

namespace ipu::app {

namespace {

// Length of the white-space character (Unicode White_Space) at the start of
// `s`, or 0. The text is known to be UTF-8.
std::size_t space_at(std::string_view s) {
  // Callers pass a non-empty view. ASCII space and the bytes tab through carriage return each
  // count as one byte.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  // A byte past the end reads as 0, which matches no expected continuation byte, so a truncated
  // sequence is never white space.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;        // U+0085, U+00A0
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;          // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;                                                       // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;          // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;          // U+3000
  return 0;
}

// Length of the character at the start of `s`.
std::size_t char_length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  // The length comes from the lead byte alone: 0xc3 gives 2, 0xe2 gives 3 and 0xf0 gives 4.
  // Continuation bytes are not checked.
  return c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t space = space_at(s.substr(i));
    if (space != 0) {
      if (start != std::string_view::npos) tokens.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      i += char_length(s.substr(i));
    }
  }
  if (start != std::string_view::npos) tokens.push_back(s.substr(start));
  return tokens;
}

std::string_view trim(std::string_view s) {
  auto tokens = split_whitespace(s);
  if (tokens.empty()) return {};
  const char* first = tokens.front().data();
  const char* last = tokens.back().data() + tokens.back().size();
  // The trimmed view runs from the first token's start to the last token's end, so inner white
  // space stays: '  a b  ' becomes 'a b'.
  return {first, static_cast<std::size_t>(last - first)};
}

template <typename T>
std::expected<T, std::string> number(std::string_view token) {
  // The text is parsed as decimal with T's maximum as the bound, so the narrowing cast keeps every
  // value that is accepted.
  auto r = parse_integer_text(token, 10, false, std::numeric_limits<T>::max());
  if (!r) return std::unexpected(r.error());
  return static_cast<T>(r->magnitude);
}

}  // namespace

std::expected<package::HostExchange, std::string> parse_host_manifest(std::string_view text) {
  package::HostExchange host;
  bool header_seen = false;
  std::size_t line_number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Only a line ended by LF loses its trailing CR here. A final CR without an LF is still
    // dropped later by trim, because CR counts as white space.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++line_number;

    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    auto tokens = split_whitespace(line);
    auto bad_line = [&] { return std::unexpected(fmt::format("host manifest line {}: {}", line_number, line)); };

    if (!header_seen) {
      // Blank and comment-only lines before the header are skipped. The first other line must be
      // exactly the header.
      if (tokens.size() != 2 || tokens[0] != "IPU-HOST-EXCHANGE" || tokens[1] != "1") return bad_line();
      header_seen = true;
      continue;
    }

    std::string_view keyword = tokens[0];
    std::string error;
    // Parses the tokens from index `i` on into the fields, in their order.
    auto parse = [&](std::size_t i, auto&... fields) {
      bool ok = true;
      auto one = [&](auto& field) {
        if (!ok) return;
        auto v = number<std::remove_reference_t<decltype(field)>>(tokens[i++]);
        if (!v) {
          error = v.error();
          ok = false;
        } else {
          field = *v;
        }
      };
      (one(fields), ...);
      return ok;
    };

    // A repeated startup-mark or command line overwrites the earlier value, while attach, page and
    // call lines append.
    if (tokens.size() == 2 && keyword == "startup-mark") {
      std::uint32_t mark = 0;
      if (!parse(1, mark)) return std::unexpected(error);
      host.startup_mark = mark;
    } else if (tokens.size() == 2 && keyword == "attach") {
      std::uint32_t id = 0;
      if (!parse(1, id)) return std::unexpected(error);
      host.page_table.push_back(id);
    } else if (tokens.size() == 3 && keyword == "page") {
      package::HostPage page;
      if (!parse(1, page.id, page.size)) return std::unexpected(error);
      host.pages.push_back(page);
    } else if (tokens.size() == 3 && keyword == "command") {
      std::uint32_t page = 0;
      std::uint64_t offset = 0;
      if (!parse(1, page, offset)) return std::unexpected(error);
      host.command_page = page;
      host.command_offset = offset;
    } else if (tokens.size() == 4 && keyword == "call") {
      package::HostCall call;
      call.name = std::string(tokens[1]);
      if (!parse(2, call.command, call.phases)) return std::unexpected(error);
      host.calls.push_back(std::move(call));
    } else if (tokens.size() == 6 && (keyword == "input" || keyword == "output")) {
      // Only calls declared on earlier lines can be found, and with duplicate names the first call
      // wins.
      auto call = std::find_if(host.calls.begin(), host.calls.end(),
                               [&](const package::HostCall& c) { return c.name == tokens[1]; });
      if (call == host.calls.end()) return bad_line();
      package::HostSlice slice;
      if (!parse(2, slice.page, slice.page_offset, slice.host_offset, slice.size)) return std::unexpected(error);
      (keyword == "input" ? call->inputs : call->outputs).push_back(slice);
    } else {
      return bad_line();
    }
  }
  // Text made only of blank or comment lines never sets header_seen.
  if (!header_seen) return std::unexpected(std::string("empty host manifest"));
  return host;
}

}  // namespace ipu::app
