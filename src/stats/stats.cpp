/*
 * Turns the miner's counters and hardware readings into periodic statistics. The endless loop in
 * `run_reporter` sleeps, reads the sensors, takes a counter snapshot and gives both to
 * `Reporter::cycle`, which returns an event and a text line made from that same event. `Reporter`
 * keeps the previous totals and a window of accepted-share samples, so its figures depend on
 * cycles being run in time order by one thread. The formatting functions hold no state.
 */
#include "stats/stats.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "consensus/consensus.hpp"
#include "shared/best_share.hpp"
#include "shared/counters.hpp"
#include "shared/output.hpp"
#include "telemetry/telemetry.hpp"
#include "text/number.hpp"

namespace stats {

using text::format_fixed;
using text::format_scientific;

namespace {

// Reversed or equal instants give 0, so callers never see a negative span; one that divides by the
// result must handle 0 itself.
double seconds_between(detail::Clock::time_point from, detail::Clock::time_point to) {
  if (to <= from) {
    return 0.0;
  }
  return std::chrono::duration<double>(to - from).count();
}

// The status line of one cycle, from what its event reports.
std::string status_line(const ipc::Event::Stats& stats) {
  // Stale shares are taken out of the rejected count so that the line shows them once: 5 rejected
  // with 2 stale reads "2 stale, 3 rejected". The comparison keeps the unsigned subtraction from
  // wrapping when `stale` is the larger.
  const std::uint64_t rejected_not_stale =
      stats.rejected > stats.stale ? stats.rejected - stats.stale : 0;
  std::string shares_text = std::to_string(stats.accepted) + " ok (" +
                            format_fixed(stats.accepted_per_min, 1) + "/min), " +
                            std::to_string(stats.stale) + " stale, " +
                            std::to_string(rejected_not_stale) + " rejected";
  std::string pool_text = "pool -";
  if (const auto& rtt_ms = stats.pool_rtt_ms) {
    // One decimal below 10 ms and none from there on: 3.24 shows as 3.2, 48.7 as 49.
    pool_text = "pool " + format_fixed(*rtt_ms, *rtt_ms >= 10 ? 0 : 1) + " ms";
  }
  std::string best_text = "-";
  // A difficulty of 0 stands for no share yet and leaves the "-". The network part needs its own
  // check because it is the divisor: a best share of 5 against a network difficulty of 2000 gives
  // 0.25%.
  if (stats.best_share > 0) {
    best_text = format_difficulty(stats.best_share);
    if (stats.best_share_network_difficulty > 0) {
      best_text +=
          " of " + format_difficulty(stats.best_share_network_difficulty) + " (" +
          format_percentage(stats.best_share / stats.best_share_network_difficulty * 100.0) + ")";
    }
  }
  return "[miner] " + format_hashrate(stats.hashrate) + " | shares " + shares_text + " | " +
         pool_text + " | best " + best_text + " | blocks " + std::to_string(stats.blocks) +
         " | est. block: " + format_eta(stats.eta_secs) +
         temperature_text(stats.gpu_temp_c, stats.cpu_temp_c);
}

}  // namespace

std::string format_hashrate(double r) {
  if (r >= 1e12) {
    return format_fixed(r / 1e12, 2) + " TH/s";
  }
  if (r >= 1e9) {
    return format_fixed(r / 1e9, 2) + " GH/s";
  }
  if (r >= 1e6) {
    return format_fixed(r / 1e6, 2) + " MH/s";
  }
  if (r >= 1e3) {
    return format_fixed(r / 1e3, 2) + " kH/s";
  }
  return format_fixed(r, 0) + " H/s";
}

std::string format_difficulty(double x) {
  return x >= 0.1 ? format_fixed(x, 3) : format_scientific(x, 2);
}

std::string format_percentage(double p) {
  return (p >= 0.01 ? format_fixed(p, 2) : format_scientific(p, 1)) + "%";
}

std::string format_eta(std::optional<double> seconds) {
  if (!seconds) {
    return "unknown";
  }
  if (!std::isfinite(*seconds)) {
    return "never";
  }
  std::uint64_t s = 0;
  // Converting a double that does not fit the integer type is undefined behaviour, so values from
  // 2^64 up are saturated first. Zero and negative values keep `s` at 0 and read "0s"; fractions
  // are cut off, so 59.9 reads "59s".
  if (*seconds >= 18446744073709551616.0) {  // 2^64
    s = std::numeric_limits<std::uint64_t>::max();
  } else if (*seconds > 0) {
    s = static_cast<std::uint64_t>(*seconds);
  }
  if (s < 60) {
    return std::to_string(s) + "s";
  }
  // The two largest units are shown and the rest is dropped, not rounded: 3725 s is "1h 2m",
  // without its 5 s.
  if (s < 3600) {
    return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  }
  if (s < 86400) {
    return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
  }
  return std::to_string(s / 86400) + "d " + std::to_string((s % 86400) / 3600) + "h";
}

std::string temperature_text(std::optional<std::uint32_t> gpu_c,
                             std::optional<std::uint32_t> cpu_c) {
  std::string text;
  if (gpu_c) {
    text += " | GPU " + std::to_string(*gpu_c) + "C";
  }
  if (cpu_c) {
    // The separator belongs to whichever reading comes first, so the CPU text brings its own " | "
    // only when there is no GPU reading.
    text += (gpu_c ? " CPU " : " | CPU ") + std::to_string(*cpu_c) + "C";
  }
  return text;
}

std::string gpu_detail_line(const telemetry::GpuReport& r) {
  std::vector<std::string> parts;
  std::string power;
  // Draw and limit are separate readings, and either may be absent. With both, plus a default of
  // 300 and a maximum of 350, the part reads "250 of 300 W (default 300, max 350)".
  if (r.power_w && r.power_limit_w) {
    power = format_fixed(*r.power_w, 0) + " of " + format_fixed(*r.power_limit_w, 0) + " W";
  } else if (r.power_w) {
    power = format_fixed(*r.power_w, 0) + " W";
  } else if (r.power_limit_w) {
    power = "limit " + format_fixed(*r.power_limit_w, 0) + " W";
  }
  // The bracket is added only when the current limit is known, which also means that `power`
  // already has text to attach it to. A default or maximum without a current limit is not shown.
  if (r.power_limit_w && (r.default_limit_w || r.max_limit_w)) {
    std::string limits;
    if (r.default_limit_w) {
      limits = "default " + format_fixed(*r.default_limit_w, 0);
    }
    if (r.max_limit_w) {
      limits +=
          (limits.empty() ? "" : ", ") + std::string("max ") + format_fixed(*r.max_limit_w, 0);
    }
    power += " (" + limits + ")";
  }
  if (!power.empty()) {
    parts.push_back(std::move(power));
  }
  if (r.sm_clock_mhz && r.max_sm_clock_mhz) {
    parts.push_back("SM " + std::to_string(*r.sm_clock_mhz) + " of " +
                    std::to_string(*r.max_sm_clock_mhz) + " MHz");
  } else if (r.sm_clock_mhz) {
    parts.push_back("SM " + std::to_string(*r.sm_clock_mhz) + " MHz");
  }
  if (r.pcie) {
    parts.push_back("PCIe gen " + std::to_string(r.pcie->generation) + " x" +
                    std::to_string(r.pcie->width));
  }
  // This part is added in either case, so `parts` is not empty when the line is joined below.
  if (r.throttle_reasons.empty()) {
    parts.emplace_back("clock held back by nothing");
  } else {
    std::string held = "held back by ";
    for (std::size_t i = 0; i < r.throttle_reasons.size(); ++i) {
      held += (i == 0 ? "" : ", ") + r.throttle_reasons[i];
    }
    parts.push_back(std::move(held));
  }
  std::string line = "NVML " + std::to_string(r.index) + " " + r.name + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    line += (i == 0 ? "" : ", ") + parts[i];
  }
  return line;
}

void run_reporter(SharedParts shared, std::uint64_t interval_secs, bool telemetry) {
  const std::uint64_t interval = interval_secs == 0 ? 1 : interval_secs;
  // The accepted count at this moment becomes the baseline, so shares accepted before the reporter
  // started do not count towards its rate per minute.
  detail::Reporter reporter(shared.best, shared.counters.snapshot().shares_accepted,
                            detail::Clock::now());
  shared::Output& output = shared.output;
  // Stays empty when telemetry was not asked for; the GPU readings of each cycle are then absent
  // and no detail lines are printed.
  std::optional<telemetry::Telemetry> nvml;
  if (telemetry) {
    nvml = telemetry::Telemetry::open();
  }
  // Detail lines at 60 s, 660 s, 1260 s, ... after the telemetry was opened.
  auto next_detail = detail::Clock::now() + std::chrono::seconds(60);
  for (;;) {
    detail::sleep_seconds(interval);
    if (detail::Clock::now() >= next_detail) {
      // Advances from the previous due time instead of from now, so lateness in one cycle does not
      // shift the schedule. The test runs once per cycle, after the sleep, so lines can appear up
      // to about one interval late.
      next_detail += std::chrono::seconds(600);
      if (nvml) {
        const auto reports = nvml->gpu_reports();
        if (!output.json()) {
          for (const auto& gpu : reports) {
            output.line("[gpu] " + gpu_detail_line(gpu));
          }
        }
      }
    }
    // One instant serves the whole cycle: the hash rates, the share window and the age of the best
    // share are all measured to it.
    const auto now = detail::Clock::now();
    detail::Readings readings;
    readings.cpu_temp_c = telemetry::cpu_temperature();
    if (nvml) {
      const telemetry::GpuSummary gpu = nvml->gpu_summary();
      readings.gpu_temp_c = gpu.temperature_c;
      readings.gpu_fan_pct = gpu.fan_pct;
      readings.gpu_power_w = gpu.power_w;
    }
    const detail::Report report = reporter.cycle(now, shared.counters.snapshot(), readings);
    output.event(report.event);
    if (!output.json()) {
      output.line(report.line);
    }
  }
}

namespace detail {

void sleep_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t DAY = 86400;
  while (seconds > 0) {
    // Slicing keeps each duration far below the range of the clock's counter, which a huge
    // `seconds` would overflow. 200000 s is slept as 86400, 86400 and 27200.
    const std::uint64_t chunk = seconds < DAY ? seconds : DAY;
    std::this_thread::sleep_for(std::chrono::seconds(chunk));
    seconds -= chunk;
  }
}

Reporter::Reporter(const shared::BestShareState& best, std::uint64_t accepted,
                   Clock::time_point start)
    : best_(best), previous_(start) {
  // Seeds the window so that the first cycle already has an earlier sample to measure against.
  accepted_window_.emplace_back(start, accepted);
}

// Updates the rate state and the share window first, then derives the remaining figures from the
// snapshot. It must be called once per interval, since each call moves the baseline for the next.
Report Reporter::cycle(Clock::time_point now, const shared::CounterSnapshot& counts,
                       const Readings& readings) {
  const Rates rates = rates_since_previous(now, counts);
  const double accepted_per_min = accepted_per_minute(now, counts.shares_accepted);

  const std::uint32_t nbits = counts.last_nbits;
  const double network_difficulty = nbits != 0 ? consensus::difficulty_of_bits(nbits) : 0.0;
  std::optional<double> eta;
  // A share of difficulty 1 takes 2^32 hashes on average, hence the factor. Network difficulty
  // 1000 at 1 GH/s gives about 4295 s, shown as "1h 11m". Without nBits or with a rate of 0 the
  // estimate stays absent and the line says "unknown".
  if (nbits != 0 && rates.total > 0) {
    eta = network_difficulty * 4294967296.0 / rates.total;
  }
  std::optional<double> rtt_ms;
  // A round trip of 0 µs counts as not measured and leaves the field empty; 1500 µs becomes 1.5
  // ms.
  if (counts.pool_rtt_us != 0) {
    rtt_ms = static_cast<double>(counts.pool_rtt_us) / 1000.0;
  }
  const std::optional<shared::BestShare> best = best_.best_share();
  std::optional<double> best_age;
  if (best) {
    best_age = seconds_between(best->found_at, now);
  }

  Report report;
  report.event = ipc::Event::Stats{
      .hashrate = rates.total,
      .hashrate_gpu = rates.gpu,
      .hashrate_cpu = rates.cpu,
      .accepted = counts.shares_accepted,
      .rejected = counts.shares_rejected,
      .stale = counts.shares_stale,
      .accepted_per_min = accepted_per_min,
      .best_share = best ? best->difficulty : 0.0,
      .best_share_network_difficulty = best ? best->network_difficulty : 0.0,
      .best_share_age_secs = best_age,
      .blocks = counts.blocks_found,
      .eta_secs = eta,
      .network_difficulty = network_difficulty,
      .job_height = counts.last_height,
      .pool_rtt_ms = rtt_ms,
      .gpu_temp_c = readings.gpu_temp_c,
      .gpu_fan_pct = readings.gpu_fan_pct,
      .gpu_power_w = readings.gpu_power_w,
      .cpu_temp_c = readings.cpu_temp_c,
  };
  report.line = status_line(report.event);
  return report;
}

Reporter::Rates Reporter::rates_since_previous(Clock::time_point now,
                                               const shared::CounterSnapshot& counts) {
  // The floor of 1 ms prevents a division by zero when two cycles carry the same instant or `now`
  // lies before the previous one.
  const double elapsed = std::max(seconds_between(previous_, now), 0.001);
  auto rate = [&](std::uint64_t value, std::uint64_t before) {
    // A total below the previous one gives 0 instead of a wrapped unsigned difference. Otherwise
    // 5,000,000,000 more hashes in 10 s give 500 MH/s.
    return value >= before ? static_cast<double>(value - before) / elapsed : 0.0;
  };
  const Rates rates{.total = rate(counts.hashes_total, previous_total_),
                    .gpu = rate(counts.hashes_gpu, previous_gpu_),
                    .cpu = rate(counts.hashes_cpu, previous_cpu_)};
  // Stored only after all three rates are computed, because the lambda reads the old values.
  previous_ = now;
  previous_total_ = counts.hashes_total;
  previous_gpu_ = counts.hashes_gpu;
  previous_cpu_ = counts.hashes_cpu;
  return rates;
}

double Reporter::accepted_per_minute(Clock::time_point now, std::uint64_t accepted) {
  // The oldest kept sample is the newest one at least a minute old.
  accepted_window_.emplace_back(now, accepted);
  // Looks at the second sample, so the front goes only when its successor can cover the minute
  // alone. With samples at 0, 25, 50, 75 and 100 s and `now` at 100, the one at 0 goes and the one
  // at 25 stays, a span of 75 s.
  while (accepted_window_.size() >= 2 &&
         now - accepted_window_[1].first >= std::chrono::seconds(60)) {
    accepted_window_.pop_front();
  }
  const auto& [oldest_at, oldest_count] = accepted_window_.front();
  const double span = seconds_between(oldest_at, now);
  // Scales by the real span, which is shorter than a minute early on and often longer later: 3
  // shares in 75 s give 2.4 a minute. An unchanged or lower count gives 0, as does a span of 0.
  return span > 0 && accepted > oldest_count
             ? static_cast<double>(accepted - oldest_count) * 60.0 / span
             : 0.0;
}

}  // namespace detail
}  // namespace stats
