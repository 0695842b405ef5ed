/*
 * Handles the ELF subcommands: compiling a kernel source with the SDK toolchain, printing one
 * object's summary as JSON, and linking several objects into an image file. Each handler reads its
 * inputs, calls the elf library and turns library errors into handler errors with Error::from.
 * read_input wraps a failed read with the path it tried, so the message names the file.
 */
#include <map>

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/elf/link.hpp"
#include "ipu/elf/object.hpp"
#include "ipu/elf/toolchain.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/text.hpp"
#include "ipu/support/utf8_lossy.hpp"

namespace ipu::app {

namespace {

support::Result<support::Bytes> read_input(const fs::path& path) {
  auto bytes = support::read_file(path);
  if (!bytes) return std::unexpected(support::Error::context("read " + support::path_text(path), bytes.error()));
  return std::move(*bytes);
}

// The file name without its extension; empty when the path has no file name.
std::string kernel_name_from(const fs::path& source) {
  fs::path file = source.filename();
  // A path such as 'dir/' or '..' has no usable file name. For 'src/add.cpp' the stem gives 'add'.
  // A name that is not UTF-8 is converted lossily.
  if (file.empty() || file == "." || file == "..") return {};
  return support::utf8_lossy(file.stem().native());
}

}  // namespace

Outcome handle(const KernelCompileArgs& args) {
  // An explicit name wins. Otherwise the name is the source's stem, which is empty when the source
  // path has no file name.
  const std::string name = args.name ? *args.name : kernel_name_from(args.source);
  const elf::Toolchain toolchain = elf::Toolchain::from_sdk(args.sdk);
  auto artifact = toolchain.compile(args.source, args.output_directory, name, args.flags);
  if (!artifact) return std::unexpected(support::Error::from(artifact.error()));
  // The artifact is inspected before any line is printed, so an object that fails inspection
  // prints nothing. The digest is computed only after the two paths have been printed.
  auto summary = artifact->inspect();
  if (!summary) return std::unexpected(support::Error::from(summary.error()));
  support::print_line("object=" + support::path_text(artifact->object));
  support::print_line("metadata=" + support::path_text(artifact->metadata));
  auto digest = artifact->digest();
  if (!digest) return std::unexpected(support::Error::from(digest.error()));
  support::print_line("sha256=" + support::hex_lower(*digest));
  support::print_line(fmt::format("defined={}", fmt::join(summary->defined_symbols, ",")));
  support::print_line(fmt::format("relocations=[{}]", fmt::join(summary->relocation_types, ", ")));
  return {};
}

Outcome handle(const ObjectInspectArgs& args) {
  auto bytes = read_input(args.object);
  if (!bytes) return std::unexpected(bytes.error());
  auto summary = elf::inspect_object(*bytes);
  if (!summary) return std::unexpected(support::Error::from(summary.error()));
  support::print_line(elf::to_json(*summary).dump(2));
  return {};
}

Outcome handle(const ObjectLinkArgs& args) {
  std::vector<support::Bytes> objects;
  objects.reserve(args.objects.size());
  for (const auto& path : args.objects) {
    auto bytes = read_input(path);
    if (!bytes) return std::unexpected(bytes.error());
    objects.push_back(std::move(*bytes));
  }
  elf::LinkOptions options;
  // The image has a single region of 0x80000 bytes starting at the requested base.
  options.regions = {{args.base, 0x80000}};
  options.entry = args.entry;
  // insert_or_assign lets a later symbol with the same name replace an earlier one.
  for (const auto& symbol : args.symbols) options.symbols.insert_or_assign(symbol.name, symbol.value);
  options.relocation_base = elf::kTileMemoryBase;
  auto image = elf::link(objects, options);
  if (!image) return std::unexpected(support::Error::from(image.error()));
  if (auto written = support::write_file(args.output, image->bytes); !written) {
    return std::unexpected(support::Error::from(written.error()));
  }
  support::print_line(fmt::format("base={} entry={} bytes={} symbols={}", support::hex0x(image->base),
                                  support::hex0x(image->entry), image->bytes.size(), image->symbols.size()));
  return {};
}

}  // namespace ipu::app
