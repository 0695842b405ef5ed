#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const PackageInspectArgs&) { return not_implemented("package-inspect"); }

Outcome handle(const PackageExtractTileArgs&) { return not_implemented("package-extract-tile"); }

Outcome handle(const PackageImportIpuimgArgs&) { return not_implemented("package-import-ipuimg"); }

Outcome handle(const PackageElfDirectoryArgs&) { return not_implemented("package-elf-directory"); }

}  // namespace ipu::app
