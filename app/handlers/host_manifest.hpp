#pragma once
// The host manifest: a line-oriented text that describes the host exchange
// of a package imported from a legacy image.

#include <expected>
#include <string>
#include <string_view>

#include "ipu/package/application.hpp"

namespace ipu::app {

// Parses the manifest text. The result is not validated; writing the package
// validates it.
std::expected<package::HostExchange, std::string> parse_host_manifest(std::string_view text);

}  // namespace ipu::app
