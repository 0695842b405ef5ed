// Comparing a query's groups between a baseline profile and this profile.

#include "ipu/profile/compare.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "json_writer.hpp"

namespace ipu::profile {

namespace {

// An absent figure counts as 0 in the difference, so a new group's difference is its current
// figure and a gone group's is minus its baseline. A ratio exists only when both sides are present
// and the baseline is non-zero, e.g. baseline 200 and current 300 give difference 100 and ratio
// 1.5.
FigureChange change(std::optional<double> baseline, std::optional<double> current) {
  FigureChange c;
  c.baseline = baseline;
  c.current = current;
  c.difference = current.value_or(0) - baseline.value_or(0);
  if (baseline && current && *baseline != 0) c.ratio = *current / *baseline;
  return c;
}

// Growth of the phase figure in percent; infinite when it grew from nothing.
double growth_percent(const GroupChange& g) {
  // Example: a baseline phase of 200 with a difference of 50 gives 25; a zero or absent baseline
  // with no growth gives 0. An infinite result is shown as "new" in text and as null in JSON.
  const double base = g.phase.baseline.value_or(0);
  if (base == 0) return g.phase.difference > 0 ? std::numeric_limits<double>::infinity() : 0;
  return g.phase.difference * 100.0 / base;
}

// Figures of one group, as compared.
struct Figures {
  double phase, work, mean, p95;
};

// In time, the phase figure is the group's own `phase_ms`, and the others are converted with that
// profile's clock. A zero clock is never passed here with `in_time`, because `compare_queries`
// only compares in time when both clocks are non-zero.
Figures figures(const GroupSummary& g, bool in_time, std::uint64_t clock_hz) {
  if (!in_time) {
    return {static_cast<double>(g.phase_cycles), static_cast<double>(g.work_cycles), g.mean_cycles,
            static_cast<double>(g.p95_cycles)};
  }
  const double ms_per_cycle = 1000.0 / static_cast<double>(clock_hz);
  return {g.phase_ms, cycles_to_ms(g.work_cycles, clock_hz), g.mean_cycles * ms_per_cycle,
          cycles_to_ms(g.p95_cycles, clock_hz)};
}

}  // namespace

std::string_view display_name(Presence presence) {
  switch (presence) {
    case Presence::Both: return "both";
    case Presence::New: return "new";
    case Presence::Gone: return "gone";
  }
  return "both";
}

QueryComparison compare_queries(const QueryReport& baseline, const QueryReport& current,
                                std::optional<std::uint64_t> limit) {
  QueryComparison out;
  // Different clocks compare in time; an unknown clock (0) leaves cycles.
  out.in_time = baseline.clock_hz != current.clock_hz && baseline.clock_hz != 0 && current.clock_hz != 0;
  out.clock_hz = current.clock_hz;
  out.baseline_clock_hz = baseline.clock_hz;
  out.tile_count = current.tile_count;
  out.sample_count = current.sample_count;
  out.matched_sample_count = current.matched_sample_count;
  out.baseline_tile_count = baseline.tile_count;
  out.baseline_sample_count = baseline.sample_count;
  out.baseline_matched_sample_count = baseline.matched_sample_count;

  // Groups of both reports are merged by name. The map yields names in byte order, and the stable
  // sort below keeps that order among equal differences. For a name that repeats within one
  // report, the later group replaces the earlier one. The views point into the reports' group
  // names.
  std::map<std::string_view, std::pair<const GroupSummary*, const GroupSummary*>> by_name;
  for (const auto& g : baseline.groups) by_name[g.name].first = &g;
  for (const auto& g : current.groups) by_name[g.name].second = &g;
  for (const auto& [name, pair] : by_name) {
    const auto [base, now] = pair;
    std::optional<Figures> b, c;
    if (base != nullptr) b = figures(*base, out.in_time, baseline.clock_hz);
    if (now != nullptr) c = figures(*now, out.in_time, current.clock_hz);
    auto pick = [](const std::optional<Figures>& f, double Figures::*field) {
      return f ? std::optional<double>((*f).*field) : std::nullopt;
    };
    GroupChange g;
    g.name = std::string(name);
    // No baseline group means New; no current group means Gone.
    g.presence = base == nullptr ? Presence::New : now == nullptr ? Presence::Gone : Presence::Both;
    g.phase = change(pick(b, &Figures::phase), pick(c, &Figures::phase));
    g.work = change(pick(b, &Figures::work), pick(c, &Figures::work));
    g.mean = change(pick(b, &Figures::mean), pick(c, &Figures::mean));
    g.p95 = change(pick(b, &Figures::p95), pick(c, &Figures::p95));
    // In time, the millisecond difference is turned back into cycles at the current clock, e.g.
    // +0.5 ms at 1e9 Hz gives 0.5 * 1e9 / 1000 = 500000 cycles. `slower_verdict` tests this value
    // against `min_cycles`.
    g.phase_cycles_growth =
        out.in_time ? g.phase.difference * static_cast<double>(current.clock_hz) / 1000.0 : g.phase.difference;
    out.groups.push_back(std::move(g));
  }
  // Largest absolute phase change first, whether growth or shrinkage.
  std::stable_sort(out.groups.begin(), out.groups.end(), [](const GroupChange& a, const GroupChange& b) {
    return std::abs(a.phase.difference) > std::abs(b.phase.difference);
  });
  // Truncating after the sort keeps the largest changes; a limit of 0 leaves no groups, and the
  // verdict then sees none either.
  if (limit && *limit < out.groups.size()) out.groups.resize(static_cast<std::size_t>(*limit));
  return out;
}

// Only groups whose phase grew, by at least `min_cycles` cycles, are candidates, and only those
// left after the limit. The worst is the one with the largest growth percent; on a tie the earlier
// group, which has the larger absolute difference, stays. A new group's infinite growth beats
// every finite one.
SlowerVerdict slower_verdict(const QueryComparison& comparison, std::uint32_t percent, std::uint64_t min_cycles) {
  SlowerVerdict v;
  v.percent = percent;
  v.min_cycles = min_cycles;
  double worst_growth = 0;
  for (const auto& g : comparison.groups) {
    if (g.phase.difference <= 0 || g.phase_cycles_growth < static_cast<double>(min_cycles)) continue;
    const double growth = growth_percent(g);
    if (!v.worst || growth > worst_growth) {
      v.worst = g;
      worst_growth = growth;
    }
  }
  // The growth must be strictly above the limit, so growth equal to `percent` still passes.
  v.slower = v.worst.has_value() && worst_growth > static_cast<double>(percent);
  return v;
}

namespace {

// Absent figures print as "-". Time figures get six decimals; cycle figures are whole numbers,
// except the mean, which gets two decimals.
std::string figure(std::optional<double> value, bool integral, bool in_time) {
  if (!value) return "-";
  if (in_time) return fmt::format("{:.6f}", *value);
  return integral ? fmt::format("{:.0f}", *value) : fmt::format("{:.2f}", *value);
}

// Always carries a sign, so +0 shows that a figure did not change.
std::string signed_figure(double value, bool integral, bool in_time) {
  if (in_time) return fmt::format("{:+.6f}", value);
  return integral ? fmt::format("{:+.0f}", value) : fmt::format("{:+.2f}", value);
}

std::string ratio(std::optional<double> value) { return value ? fmt::format("{:.3f}", *value) : "-"; }

std::string growth_text(const GroupChange& g) {
  const double growth = growth_percent(g);
  return std::isinf(growth) ? std::string("new") : fmt::format("{:.2f}", growth);
}

}  // namespace

// Produces one summary line, one tab-separated header line, then one row per group with four
// columns for each figure: baseline, current, difference and ratio.
std::vector<std::string> comparison_text_lines(const QueryComparison& c) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "tiles={} samples={}/{} baselineTiles={} baselineSamples={}/{} clockHz={} baselineClockHz={} unit={}",
      c.tile_count, c.matched_sample_count, c.sample_count, c.baseline_tile_count, c.baseline_matched_sample_count,
      c.baseline_sample_count, c.clock_hz, c.baseline_clock_hz, c.in_time ? "ms" : "cycles"));
  const std::string unit = c.in_time ? "Ms" : "Cycles";
  std::string header = "name\tstatus";
  for (const char* figure_name : {"phase", "work", "mean", "p95"}) {
    std::string f = figure_name;
    std::string capital = f;
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    // Mean and p95 get the Ms suffix only in time; in cycles their columns are unsuffixed, e.g.
    // baseMean, mean, diffMean, ratioMean next to basePhaseCycles.
    const std::string suffix = f == "mean" || f == "p95" ? (c.in_time ? "Ms" : "") : unit;
    header += fmt::format("\tbase{}{}\t{}{}\tdiff{}{}\tratio{}", capital, suffix, f, suffix, capital, suffix, capital);
  }
  lines.push_back(header);
  for (const auto& g : c.groups) {
    std::string row = g.name + "\t" + std::string(display_name(g.presence));
    auto add = [&](const FigureChange& f, bool integral) {
      row += "\t" + figure(f.baseline, integral, c.in_time) + "\t" + figure(f.current, integral, c.in_time) + "\t" +
             signed_figure(f.difference, integral, c.in_time) + "\t" + ratio(f.ratio);
    };
    add(g.phase, true);
    add(g.work, true);
    add(g.mean, false);
    add(g.p95, true);
    lines.push_back(row);
  }
  return lines;
}

// With no candidate group the verdict is always PASS, with dashes for the group and the growth.
std::string verdict_text_line(const SlowerVerdict& v) {
  if (!v.worst) {
    return fmt::format("slower=PASS worstGroup=- growthPercent=- limitPercent={} minCycles={}", v.percent, v.min_cycles);
  }
  return fmt::format("slower={} worstGroup={} growthPercent={} limitPercent={} minCycles={}",
                     v.slower ? "FAIL" : "PASS", quote_literal(v.worst->name), growth_text(*v.worst), v.percent,
                     v.min_cycles);
}

// A null `verdict` leaves out the verdict key altogether.
std::string comparison_json(const QueryComparison& c, const SlowerVerdict* verdict) {
  JsonWriter w;
  w.begin_object();
  w.key("unit");
  w.value(std::string_view(c.in_time ? "milliseconds" : "cycles"));
  w.key("clockHz");
  w.value(c.clock_hz);
  w.key("baselineClockHz");
  w.value(c.baseline_clock_hz);
  w.key("tileCount");
  w.value(c.tile_count);
  w.key("baselineTileCount");
  w.value(c.baseline_tile_count);
  w.key("sampleCount");
  w.value(c.sample_count);
  w.key("baselineSampleCount");
  w.value(c.baseline_sample_count);
  w.key("matchedSampleCount");
  w.value(c.matched_sample_count);
  w.key("baselineMatchedSampleCount");
  w.value(c.baseline_matched_sample_count);
  // Cycle figures marked integral are written as integers, cast toward zero. A negative difference
  // goes through `int64`, and all other values through `uint64`. Time figures and non-integral
  // ones stay floating point.
  auto number = [&](double value, bool integral) {
    if (integral && !c.in_time) {
      if (value < 0) {
        w.value(static_cast<std::int64_t>(value));
      } else {
        w.value(static_cast<std::uint64_t>(value));
      }
    } else {
      w.value(value);
    }
  };
  auto optional_number = [&](std::optional<double> value, bool integral) {
    if (value) {
      number(*value, integral);
    } else {
      w.null();
    }
  };
  w.key("groups");
  w.begin_array();
  for (const auto& g : c.groups) {
    w.begin_object();
    w.key("name");
    w.value(std::string_view(g.name));
    w.key("status");
    w.value(display_name(g.presence));
    auto figure_object = [&](std::string_view key, const FigureChange& f, bool integral) {
      w.key(key);
      w.begin_object();
      w.key("baseline");
      optional_number(f.baseline, integral);
      w.key("current");
      optional_number(f.current, integral);
      w.key("difference");
      number(f.difference, integral);
      w.key("ratio");
      // A ratio is always written as a floating-point value.
      optional_number(f.ratio, false);
      w.end_object();
    };
    figure_object("phase", g.phase, true);
    figure_object("work", g.work, true);
    figure_object("mean", g.mean, false);
    figure_object("p95", g.p95, true);
    w.end_object();
  }
  w.end_array();
  if (verdict != nullptr) {
    w.key("verdict");
    w.begin_object();
    w.key("slower");
    // Written as a bare JSON boolean, not as a string.
    w.literal(verdict->slower ? "true" : "false");
    w.key("limitPercent");
    w.value(std::uint64_t{verdict->percent});
    w.key("minCycles");
    w.value(verdict->min_cycles);
    w.key("worstGroup");
    if (verdict->worst) {
      w.value(std::string_view(verdict->worst->name));
    } else {
      w.null();
    }
    w.key("growthPercent");
    // JSON has no infinity, so growth from nothing is written as null, as is the case with no
    // worst group.
    if (verdict->worst && !std::isinf(growth_percent(*verdict->worst))) {
      w.value(growth_percent(*verdict->worst));
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

}  // namespace ipu::profile
