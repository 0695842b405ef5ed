/*
 * Turns the simulated chip's JSON configuration, either text handed in or sim.json in a directory,
 * into a Config. parse_config first bounds the nesting depth of the raw text, then parses it and
 * walks each top-level section with the detail helpers. Those helpers throw ConfigFault carrying a
 * key path, and parse_config returns that as an error string. The power-on seeds, the rule list
 * and the device program each feed a 64-bit FNV-1a fingerprint, so that a change to that section's
 * JSON changes its hash; for SRAM seeds, a change to a file's bytes does too. The context and SRAM
 * parsers are also exposed in detail for behaviours, which use a fixed tile bound and cannot name
 * files.
 */
#include "ipu/sim/config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "behaviours.hpp"
#include "seeds.hpp"
#include "ipu/support/io.hpp"
#include "json_fields.hpp"

namespace ipu::sim {

namespace {

using detail::at;
using detail::fail;
using detail::find;
using detail::json;
using detail::number;
using detail::only_keys;
using detail::require;
using detail::u32;

// 64-bit FNV-1a over the bytes of text. The hash parameter lets callers chain pieces into one
// value, as parse_sram does when it adds file bytes after the power_on JSON dump. An empty text
// returns the seed unchanged.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Symbolic names accepted for a context's exception field, each mapped to a code 0..15 that fits
// the 4-bit field at status bits 4..7. The map is built once on first call and shared; std::less<>
// permits lookup without building a temporary key.
const std::map<std::string, std::uint32_t, std::less<>>& exception_names() {
  static const std::map<std::string, std::uint32_t, std::less<>> names = {
      {"TEXCPT_NONE", 0},          {"TEXCPT_RBRK", 1},          {"TEXCPT_PBRK0", 2},      {"TEXCPT_PBRK1", 3},
      {"TEXCPT_BOS", 4},           {"TEXCPT_FP", 5},            {"TEXCPT_CONFLICT", 6},   {"TEXCPT_EXCONF", 7},
      {"TEXCPT_INVALID_ADDR", 8},  {"TEXCPT_INVALID_OP", 9},    {"TEXCPT_INVALID_PC", 10}, {"TEXCPT_DBRK", 11},
      {"TEXCPT_INVALID_INSTR", 12}, {"TEXCPT_EXERR", 13},       {"TEXCPT_MEMERR", 14},    {"TEXCPT_IBRK", 15},
  };
  return names;
}

// Symbolic errno names that a "fail" ioctl action may use instead of a number. The values come
// from <cerrno> on the build platform, so the same name need not give the same number on every
// host.
const std::map<std::string, int, std::less<>>& errno_names() {
  static const std::map<std::string, int, std::less<>> names = {
      {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},       {"ENXIO", ENXIO},
      {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},
      {"EEXIST", EEXIST}, {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC},
      {"ETIMEDOUT", ETIMEDOUT},
  };
  return names;
}

// Builds one context seed. The tile index must lie in 0..tiles-1, so tiles must be at least 1;
// parse refuses a tiles count of 0 before calling this, which keeps tiles - 1 from wrapping. The
// context must be 0..6 and the state 0..3; the third argument of number is the largest value
// accepted.
ContextSeed parse_context(const json& j, const std::string& where, std::uint32_t tiles) {
  only_keys(j, where, {"tile", "context", "state", "status", "exception", "pc", "m"});
  ContextSeed c;
  c.tile = static_cast<std::uint16_t>(number(require(j, where, "tile"), at(where, "tile"), tiles - 1));
  c.context = static_cast<std::uint32_t>(number(require(j, where, "context"), at(where, "context"), 6));
  if (const json* v = find(j, "state")) c.state = static_cast<std::uint32_t>(number(*v, at(where, "state"), 3));
  if (const json* v = find(j, "status")) c.status = u32(*v, at(where, "status"));
  // The exception may be a name from exception_names or a number 0..15. Either way it replaces
  // only status bits 4..7 after status is read, so it overrides those bits of an explicit status.
  // Example: status 0x1234 with "TEXCPT_FP" (5) gives (0x1234 & ~0xF0) | 0x50 = 0x1254.
  if (const json* v = find(j, "exception")) {
    std::uint32_t code = 0;
    if (v->is_string() && exception_names().contains(v->get<std::string>())) {
      code = exception_names().find(v->get<std::string>())->second;
    } else {
      code = static_cast<std::uint32_t>(number(*v, at(where, "exception"), 15));
    }
    c.status = (c.status & ~0xF0U) | (code << 4);
  }
  if (const json* v = find(j, "pc")) c.pc = u32(*v, at(where, "pc"));
  // M registers come either as a list, filling m[0..n-1] in order with n at most 16, or as an
  // object keyed by decimal indices, which sets only the named registers. Registers that are not
  // given keep their ContextSeed default.
  if (const json* v = find(j, "m")) {
    const std::string mw = at(where, "m");
    if (v->is_array()) {
      if (v->size() > 16) fail(mw, "holds more than 16 registers");
      for (std::size_t i = 0; i < v->size(); ++i) c.m[i] = u32((*v)[i], at(mw, i));
    } else if (v->is_object()) {
      for (const auto& [key, value] : v->items()) {
        std::uint32_t index = 0;
        // from_chars must consume the whole key as an unsigned number: "3" passes, while "3a",
        // "+3", " 3", "-1", "" and "16" all fail.
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
        if (key.empty() || ec != std::errc() || end != key.data() + key.size() || index > 15) {
          fail(mw, fmt::format("\"{}\" is not an M register index 0..15", key));
        }
        c.m[index] = u32(value, at(mw, key));
      }
    } else {
      fail(mw, "must be a list of values or an object of index to value");
    }
  }
  return c;
}

// Builds one SRAM seed from either inline 32-bit words or a file. A relative file path resolves
// against dir. File bytes are folded into hash because the power_on JSON dump records only the
// path, whereas inline words are already part of that dump.
SramSeed parse_sram(const json& j, const std::string& where, std::uint32_t tiles, const std::filesystem::path& dir,
                    std::uint64_t& hash) {
  only_keys(j, where, {"tile", "address", "words", "file"});
  SramSeed s;
  s.tile = static_cast<std::uint16_t>(number(require(j, where, "tile"), at(where, "tile"), tiles - 1));
  s.address = u32(require(j, where, "address"), at(where, "address"));
  const json* words = find(j, "words");
  const json* file = find(j, "file");
  // Comparing the two null tests refuses the case where both keys are present and the case where
  // neither is.
  if ((words == nullptr) == (file == nullptr)) fail(where, "needs exactly one of \"words\" and \"file\"");
  if (words != nullptr) {
    if (!words->is_array()) fail(at(where, "words"), "must be a list");
    for (std::size_t i = 0; i < words->size(); ++i) {
      std::uint32_t w = u32((*words)[i], at(at(where, "words"), i));
      // Each word is stored least significant byte first: 0x11223344 becomes the bytes 44 33 22
      // 11.
      for (int b = 0; b < 4; ++b) s.bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
  } else {
    if (!file->is_string()) fail(at(where, "file"), "must be a path");
    std::filesystem::path path = file->get<std::string>();
    if (path.is_relative()) path = dir / path;
    auto bytes = support::read_file(path);
    if (!bytes) fail(at(where, "file"), fmt::format("read {}: {}", path.string(), bytes.error().message()));
    s.bytes = std::move(*bytes);
    hash = fnv1a(std::string_view(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size()), hash);
  }
  // end is computed in 64 bits so that a large file cannot wrap the sum. Example: address 0x4C000
  // with 8 words gives end 0x4C020, which passes; address 0xE7FFC with 2 words gives end 0xE8004,
  // which is refused.
  const std::uint64_t end = std::uint64_t{s.address} + s.bytes.size();
  if (s.address % 4 != 0 || s.address < 0x4C000 || end > 0xE8000) {
    fail(where, fmt::format("0x{:x}..0x{:x} is not a word-aligned range of tile memory 0x4c000..0xe8000", s.address, end));
  }
  return s;
}

// Parses one rule. It reads an event kind, optional match fields restricted to those that event
// can carry, one action checked against the event, and optional skip and times counts.
Rule parse_rule(const json& j, const std::string& where) {
  only_keys(j, where, {"event", "match", "action", "skip", "times"});
  Rule r;
  const json& event = require(j, where, "event");
  static const std::map<std::string, Rule::Event, std::less<>> events = {
      {"ioctl", Rule::Event::Ioctl}, {"load", Rule::Event::Load}, {"store", Rule::Event::Store},
      {"tdi", Rule::Event::Tdi},     {"stop", Rule::Event::Stop}};
  if (!event.is_string() || !events.contains(event.get<std::string>())) {
    fail(at(where, "event"), "must be one of \"ioctl\", \"load\", \"store\", \"tdi\", \"stop\"");
  }
  r.event = events.find(event.get<std::string>())->second;

  if (const json* m = find(j, "match")) {
    const std::string mw = at(where, "match");
    // The keys allowed under match depend on the event, so "value" under a load rule is refused.
    // The field calls below then set only the optional members that are present and leave the rest
    // empty.
    switch (r.event) {
      case Rule::Event::Ioctl: only_keys(*m, mw, {"request"}); break;
      case Rule::Event::Load: only_keys(*m, mw, {"offset"}); break;
      case Rule::Event::Store: only_keys(*m, mw, {"offset", "value"}); break;
      case Rule::Event::Tdi: only_keys(*m, mw, {"tile", "context", "instruction"}); break;
      case Rule::Event::Stop: only_keys(*m, mw, {"tile", "context"}); break;
    }
    auto field = [&](std::string_view key, std::optional<std::uint32_t>& out) {
      if (const json* v = find(*m, key)) out = u32(*v, at(mw, key));
    };
    field("request", r.request);
    field("offset", r.offset);
    field("value", r.value);
    field("tile", r.tile);
    field("context", r.context);
    field("instruction", r.instruction);
  }

  const json& action = require(j, where, "action");
  const std::string aw = at(where, "action");
  // allowed fails unless the rule's event is in the given list. The write action is not passed
  // through allowed, so it is accepted for every event.
  auto allowed = [&](std::string_view name, std::initializer_list<Rule::Event> events_allowed) {
    for (auto e : events_allowed) {
      if (e == r.event) return;
    }
    fail(aw, fmt::format("\"{}\" does not apply to this event", name));
  };
  if (action.is_string()) {
    const std::string& name = action.get_ref<const std::string&>();
    if (name == "drop") {
      allowed(name, {Rule::Event::Store});
      r.action = Rule::Action::Drop;
    } else if (name == "stuck") {
      allowed(name, {Rule::Event::Tdi});
      r.action = Rule::Action::Stuck;
    } else if (name == "ignore") {
      allowed(name, {Rule::Event::Stop});
      r.action = Rule::Action::Ignore;
    } else {
      fail(aw, fmt::format("unknown action \"{}\"", name));
    }
  } else if (action.is_object() && action.size() == 1) {
    const auto first = action.begin();
    const std::string name = first.key();
    const json& value = first.value();
    const std::string vw = at(aw, name);
    if (name == "fail") {
      allowed(name, {Rule::Event::Ioctl});
      r.action = Rule::Action::Fail;
      // A fail value is either an errno name or a number 1..4095. Zero is refused because it names
      // no error.
      if (value.is_string() && errno_names().contains(value.get<std::string>())) {
        r.action_value = static_cast<std::uint32_t>(errno_names().find(value.get<std::string>())->second);
      } else {
        r.action_value = static_cast<std::uint32_t>(number(value, vw, 4095));
        if (r.action_value == 0) fail(vw, "an error number must not be 0");
      }
    } else if (name == "icu_response") {
      allowed(name, {Rule::Event::Ioctl});
      r.action = Rule::Action::IcuResponse;
      r.action_value = u32(value, vw);
    } else if (name == "read") {
      allowed(name, {Rule::Event::Load});
      r.action = Rule::Action::Read;
      r.action_value = u32(value, vw);
    } else if (name == "status") {
      allowed(name, {Rule::Event::Tdi});
      r.action = Rule::Action::Status;
      r.action_value = static_cast<std::uint32_t>(number(value, vw, 7));
      if (r.action_value == 0) fail(vw, "a TDI error code is 1..7");
    } else if (name == "write") {
      r.action = Rule::Action::Write;
      only_keys(value, vw, {"offset", "value", "delay_ns", "delay_us"});
      r.write_offset = u32(require(value, vw, "offset"), at(vw, "offset"));
      // The write target must be word-aligned and below 0x80000: 0x1000 passes, while 0x1002 and
      // 0x80000 fail.
      if (r.write_offset % 4 != 0 || r.write_offset >= 0x80000) fail(at(vw, "offset"), "is not a configuration register");
      r.action_value = u32(require(value, vw, "value"), at(vw, "value"));
      // If both delay keys are given, delay_us is read second and wins. Its cap of 2^40 keeps the
      // product with 1000 below 2^50, well within 64 bits.
      if (const json* d = find(value, "delay_ns")) r.delay_ns = number(*d, at(vw, "delay_ns"), 1ULL << 50);
      if (const json* d = find(value, "delay_us")) r.delay_ns = number(*d, at(vw, "delay_us"), 1ULL << 40) * 1000;
    } else {
      fail(aw, fmt::format("unknown action \"{}\"", name));
    }
  } else {
    fail(aw, "must be an action name or an object with one action");
  }
  if (const json* v = find(j, "skip")) r.skip = u32(*v, at(where, "skip"));
  if (const json* v = find(j, "times")) r.times = u32(*v, at(where, "times"));
  return r;
}

// Parses the device program: the sync period, the bootloader frame timing with its byte
// corruptions, and up to kMaxBehaviours application behaviours kept as JSON text.
DeviceProgramConfig parse_program(const json& j, const std::string& where) {
  only_keys(j, where, {"sync_ns", "bootloader", "application"});
  DeviceProgramConfig p;
  if (const json* v = find(j, "sync_ns")) p.sync_ns = number(*v, at(where, "sync_ns"), 1ULL << 40);
  if (const json* b = find(j, "bootloader")) {
    const std::string bw = at(where, "bootloader");
    only_keys(*b, bw, {"frame_ns", "corrupt"});
    if (const json* v = find(*b, "frame_ns")) p.bootloader.frame_ns = number(*v, at(bw, "frame_ns"), 1ULL << 30);
    const json& faults = detail::list(*b, bw, "corrupt");
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const std::string fw = at(at(bw, "corrupt"), i);
      only_keys(faults[i], fw, {"batch", "offset", "xor"});
      TransportFault f;
      f.batch = u32(require(faults[i], fw, "batch"), at(fw, "batch"));
      f.offset = u32(require(faults[i], fw, "offset"), at(fw, "offset"));
      if (const json* x = find(faults[i], "xor")) f.mask = static_cast<std::uint8_t>(number(*x, at(fw, "xor"), 0xFF));
      // The test runs after the optional read, so a mask of 0 is refused whether it was written or
      // left at its default.
      if (f.mask == 0) fail(at(fw, "xor"), "a mask of 0 changes nothing");
      p.bootloader.corrupt.push_back(f);
    }
  }
  const json& behaviours = detail::list(j, where, "application");
  if (behaviours.size() > kMaxBehaviours) {
    fail(at(where, "application"), fmt::format("holds more than {} behaviours", kMaxBehaviours));
  }
  for (std::size_t i = 0; i < behaviours.size(); ++i) {
    const std::string bw = at(at(where, "application"), i);
    const json& b = behaviours[i];
    if (!b.is_object()) fail(bw, "must be an object");
    const json& kind = require(b, bw, "kind");
    if (!kind.is_string()) fail(at(bw, "kind"), "must be a behaviour name");
    // Each entry keeps its kind, its key path and its re-dumped JSON, and the application hash is
    // computed over that dump.
    BehaviourEntry entry{kind.get<std::string>(), bw, b.dump()};
    // Parsed now so that a mistake fails the open with its key path.
    (void)detail::parse_behaviour(b, bw);
    // Each step is seeded with the running hash plus 1, which chains the entries so that order
    // matters: [a, b] and [b, a] give different hashes.
    p.application_hash = fnv1a(entry.json, p.application_hash + 1);
    p.application.push_back(std::move(entry));
  }
  return p;
}

// Sections are read by key, not in file order. Within power_on, tiles is read before contexts and
// sram because their tile bounds depend on it, whatever order the keys appear in.
Config parse(const json& root, const std::filesystem::path& dir) {
  Config c;
  only_keys(root, "",
            {"power_on", "plain_registers", "timing", "trace", "trace_limit", "strict", "rules", "rules_epoch",
             "device_program"});
  if (const json* p = find(root, "power_on")) {
    const std::string pw = "power_on";
    only_keys(*p, pw, {"tiles", "registers", "contexts", "sram"});
    // The power_on fingerprint starts from the section's JSON dump and then takes in any SRAM file
    // bytes, in list order.
    std::uint64_t hash = fnv1a(p->dump());
    if (const json* v = find(*p, "tiles")) {
      c.tiles = static_cast<std::uint32_t>(number(*v, at(pw, "tiles"), 5120));
      if (c.tiles == 0) fail(at(pw, "tiles"), "a chip has at least one tile");
    }
    if (const json* v = find(*p, "registers")) {
      const std::string rw = at(pw, "registers");
      if (!v->is_object()) fail(rw, "must be an object of offset to value");
      for (const auto& [key, value] : v->items()) {
        std::uint32_t offset = u32(json(key), rw);
        // Offsets must be word-aligned and below 0x30000: 0x2FFFC passes, while 0x30000 and 0x6
        // fail.
        if (offset % 4 != 0 || offset >= 0x30000) fail(at(rw, key), "is not a system register offset below 0x30000");
        c.registers.emplace_back(offset, u32(value, at(rw, key)));
      }
    }
    if (const json* v = find(*p, "contexts")) {
      if (!v->is_array()) fail(at(pw, "contexts"), "must be a list");
      for (std::size_t i = 0; i < v->size(); ++i) c.contexts.push_back(parse_context((*v)[i], at(at(pw, "contexts"), i), c.tiles));
    }
    if (const json* v = find(*p, "sram")) {
      if (!v->is_array()) fail(at(pw, "sram"), "must be a list");
      for (std::size_t i = 0; i < v->size(); ++i) c.sram.push_back(parse_sram((*v)[i], at(at(pw, "sram"), i), c.tiles, dir, hash));
    }
    c.power_on_hash = hash;
  } else {
    // A missing section hashes as the text of an empty object, so it matches an explicit
    // "power_on": {}.
    c.power_on_hash = fnv1a("{}");
  }
  // When given, this list replaces c.plain_registers entirely, even if the list is empty.
  if (const json* v = find(root, "plain_registers")) {
    if (!v->is_array()) fail("plain_registers", "must be a list of [begin, end] pairs");
    std::vector<RegisterRange> ranges;
    for (std::size_t i = 0; i < v->size(); ++i) {
      const std::string w = at(std::string("plain_registers"), i);
      const json& pair = (*v)[i];
      if (!pair.is_array() || pair.size() != 2) fail(w, "must be a [begin, end] pair");
      RegisterRange r{u32(pair[0], w), u32(pair[1], w)};
      // begin may equal end. A pair is refused if begin exceeds end or end exceeds 0x30000:
      // [0x100, 0x30000] passes and [0x200, 0x100] fails.
      if (r.begin > r.end || r.end > 0x30000) fail(w, "must lie below the tile control blocks (0x30000)");
      ranges.push_back(r);
    }
    c.plain_registers = std::move(ranges);
  }
  if (const json* t = find(root, "timing")) {
    only_keys(*t, "timing", {"load_ns", "store_ns", "ioctl_ns", "tdi_ns"});
    // Each timing value is capped at 2^40 ns; a key that is left out keeps its Config default.
    const std::uint64_t max = 1ULL << 40;
    if (const json* v = find(*t, "load_ns")) c.timing.load_ns = number(*v, "timing.load_ns", max);
    if (const json* v = find(*t, "store_ns")) c.timing.store_ns = number(*v, "timing.store_ns", max);
    if (const json* v = find(*t, "ioctl_ns")) c.timing.ioctl_ns = number(*v, "timing.ioctl_ns", max);
    if (const json* v = find(*t, "tdi_ns")) c.timing.tdi_ns = number(*v, "timing.tdi_ns", max);
  }
  if (const json* v = find(root, "trace")) {
    if (!v->is_boolean()) fail("trace", "must be true or false");
    c.trace = v->get<bool>();
  }
  if (const json* v = find(root, "trace_limit")) c.trace_limit = number(*v, "trace_limit", 1ULL << 40);
  if (const json* v = find(root, "strict")) {
    if (!v->is_boolean()) fail("strict", "must be true or false");
    c.strict = v->get<bool>();
  }
  // The epoch re-arms the rules: a new number restarts their counts as a
  // changed rule list does.
  std::uint64_t epoch = 0;
  if (const json* v = find(root, "rules_epoch")) epoch = number(*v, "rules_epoch", UINT64_MAX);
  // A missing epoch counts as 0, so leaving it out gives the same hash as writing "rules_epoch":
  // 0. The rules' JSON dump is then chained onto this seed.
  c.rules_hash = fnv1a(fmt::format("epoch {}", epoch));
  if (const json* v = find(root, "rules")) {
    if (!v->is_array()) fail("rules", "must be a list");
    // The 256-rule limit is checked before any rule is parsed.
    if (v->size() > 256) fail("rules", "holds more than 256 rules");
    for (std::size_t i = 0; i < v->size(); ++i) c.rules.push_back(parse_rule((*v)[i], at(std::string("rules"), i)));
    c.rules_hash = fnv1a(v->dump(), c.rules_hash);
  }
  // Without a device_program section, c.program keeps its defaults.
  if (const json* v = find(root, "device_program")) c.program = parse_program(*v, "device_program");
  return c;
}

// The deepest nesting of arrays and objects in JSON text (strings skipped),
// found before parsing: the parsed tree is walked recursively (serialised
// for fingerprints), so its depth must be bounded first.
std::size_t nesting_depth(std::string_view text) {
  // Brackets inside strings are ignored, and an escaped quote does not end a string, so in "a\"["
  // the [ is not counted. Closers never push the depth below zero, so malformed text still gets a
  // count and is left for the parser to reject. Example: [{"k":[1]}] gives 3.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view text, const std::filesystem::path& dir) {
  // The depth is checked on the raw text before json::parse, so overly nested input is refused
  // without building a tree.
  if (const std::size_t depth = nesting_depth(text); depth > kMaxConfigDepth) {
    return std::unexpected(fmt::format("nested {} levels deep (at most {})", depth, kMaxConfigDepth));
  }
  // ConfigFault from the section parsers and json::exception from parsing or value access both
  // become the error string; exceptions of any other type propagate to the caller.
  try {
    json root = json::parse(text);
    return parse(root, dir);
  } catch (const detail::ConfigFault& f) {
    return std::unexpected(f.text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Config, std::string> read_config(const std::filesystem::path& dir) {
  const auto path = dir / "sim.json";
  auto text = support::read_text_file(path);
  if (!text) {
    // A missing sim.json is not an error: the result is the configuration of an empty object, that
    // is, all defaults with their empty-section hashes. Any other read failure, and any parse
    // error, is reported with the file's path.
    if (text.error().code == ENOENT) return parse_config("{}", dir);
    return std::unexpected(fmt::format("simulated chip configuration {}: {}", path.string(), text.error().message()));
  }
  auto config = parse_config(*text, dir);
  if (!config) return std::unexpected(fmt::format("simulated chip configuration {}: {}", path.string(), config.error()));
  return config;
}

// The power-on forms of contexts and SRAM words, for behaviours (seeds.hpp).
namespace detail {

ContextSeed parse_context_seed(const json& object, const std::string& where) {
  // Behaviour seeds are bounded by kMaxProgramTiles rather than by a power_on tiles count, which
  // is not available here.
  return parse_context(object, where, kMaxProgramTiles);
}

SramSeed parse_sram_seed(const json& object, const std::string& where) {
  // Behaviour seeds may not name files, so the empty dir is never used. The hash parse_sram
  // updates is a local that is dropped on return.
  if (find(object, "file") != nullptr) fail(at(where, "file"), "behaviours store \"words\" only");
  std::uint64_t hash = 0;
  return parse_sram(object, where, kMaxProgramTiles, {}, hash);
}

}  // namespace detail

}  // namespace ipu::sim
