#pragma once
// Text from bytes that may not be UTF-8 (file names, object strings): each
// maximal invalid sequence becomes U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>

namespace ipu::support {

inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    std::size_t j = i + 1;
    bool complete = need > 0;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char b = j < n ? s[j] : 0;
      const bool ok = j < n && (k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf));
      if (!ok) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += "\xef\xbf\xbd";
    }
    i = j;
  }
  return out;
}

// A path as display text.
inline std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace ipu::support
