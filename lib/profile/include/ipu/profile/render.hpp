#pragma once
// The interactive HTML report of a cycle profile: a compact data object
// embedded in a fixed, self-contained page.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipu/profile/profile.hpp"

namespace ipu::profile {

// The error of a report that cannot be produced.
struct RenderError {
  std::string detail;
  std::string message() const { return "cannot serialize the profile data: " + detail; }
  std::vector<std::string> causes() const { return {}; }
};

// Texts of the data object, numbered in first-use order.
class StringTable {
 public:
  // Index of `text`, added at the end on first use.
  std::uint32_t intern_string(std::string_view text);
  const std::vector<std::string_view>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<std::string_view> strings_;
};

// The data object as compact JSON, before the escapes for embedding.
std::string profile_data_json(const ProfileReport& report);

// `json` with "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string escape_for_script(std::string_view json);

// The page template (title "IPU Profile") with its one "__PROFILE_JSON__".
std::string_view report_template();

// The complete page.
std::expected<std::string, RenderError> render_profile_html(const ProfileReport& report);

}  // namespace ipu::profile
