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

double seconds_between(detail::Clock::time_point from, detail::Clock::time_point to) {
  if (to <= from) {
    return 0.0;
  }
  return std::chrono::duration<double>(to - from).count();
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
  if (*seconds >= 18446744073709551616.0) {  // 2^64
    s = std::numeric_limits<std::uint64_t>::max();
  } else if (*seconds > 0) {
    s = static_cast<std::uint64_t>(*seconds);
  }
  if (s < 60) {
    return std::to_string(s) + "s";
  }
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
    text += (gpu_c ? " CPU " : " | CPU ") + std::to_string(*cpu_c) + "C";
  }
  return text;
}

std::string gpu_detail_line(const telemetry::GpuReport& r) {
  std::vector<std::string> parts;
  std::string power;
  if (r.power_w && r.power_limit_w) {
    power = format_fixed(*r.power_w, 0) + " of " + format_fixed(*r.power_limit_w, 0) + " W";
  } else if (r.power_w) {
    power = format_fixed(*r.power_w, 0) + " W";
  } else if (r.power_limit_w) {
    power = "limit " + format_fixed(*r.power_limit_w, 0) + " W";
  }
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
  detail::Reporter reporter(shared.best, shared.counters.snapshot().shares_accepted,
                            detail::Clock::now());
  shared::Output& output = shared.output;
  std::optional<telemetry::Telemetry> nvml;
  if (telemetry) {
    nvml = telemetry::Telemetry::open();
  }
  // Detail lines at 60 s, 660 s, 1260 s, ... after the telemetry was opened.
  auto next_detail = detail::Clock::now() + std::chrono::seconds(60);
  for (;;) {
    detail::sleep_seconds(interval);
    if (detail::Clock::now() >= next_detail) {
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
    const std::uint64_t chunk = seconds < DAY ? seconds : DAY;
    std::this_thread::sleep_for(std::chrono::seconds(chunk));
    seconds -= chunk;
  }
}

Reporter::Reporter(const shared::BestShareState& best, std::uint64_t accepted,
                   Clock::time_point start)
    : best_(best), previous_(start) {
  accepted_window_.emplace_back(start, accepted);
}

Report Reporter::cycle(Clock::time_point now, const shared::CounterSnapshot& counts,
                       const Readings& readings) {
  const std::uint64_t total = counts.hashes_total;
  const std::uint64_t gpu = counts.hashes_gpu;
  const std::uint64_t cpu = counts.hashes_cpu;
  const std::uint64_t accepted = counts.shares_accepted;
  const std::uint64_t rejected = counts.shares_rejected;
  const std::uint64_t stale = counts.shares_stale;
  const std::uint64_t blocks = counts.blocks_found;
  const std::uint64_t rtt_us = counts.pool_rtt_us;
  const std::uint32_t nbits = counts.last_nbits;
  const std::uint32_t height = counts.last_height;

  // Rates since the previous cycle.
  const double elapsed = std::max(seconds_between(previous_, now), 0.001);
  auto rate = [&](std::uint64_t value, std::uint64_t before) {
    return value >= before ? static_cast<double>(value - before) / elapsed : 0.0;
  };
  const double rate_total = rate(total, previous_total_);
  const double rate_gpu = rate(gpu, previous_gpu_);
  const double rate_cpu = rate(cpu, previous_cpu_);
  previous_ = now;
  previous_total_ = total;
  previous_gpu_ = gpu;
  previous_cpu_ = cpu;

  // Accepted shares a minute: the oldest kept sample is the newest one at least a minute old.
  accepted_window_.emplace_back(now, accepted);
  while (accepted_window_.size() >= 2 &&
         now - accepted_window_[1].first >= std::chrono::seconds(60)) {
    accepted_window_.pop_front();
  }
  const auto& [oldest_at, oldest_count] = accepted_window_.front();
  const double span = seconds_between(oldest_at, now);
  const double accepted_per_min = span > 0 && accepted > oldest_count
                                      ? static_cast<double>(accepted - oldest_count) * 60.0 / span
                                      : 0.0;

  const double network_difficulty = nbits != 0 ? consensus::difficulty_of_bits(nbits) : 0.0;
  std::optional<double> eta;
  if (nbits != 0 && rate_total > 0) {
    eta = network_difficulty * 4294967296.0 / rate_total;
  }

  std::optional<double> rtt_ms;
  if (rtt_us != 0) {
    rtt_ms = static_cast<double>(rtt_us) / 1000.0;
  }

  const std::optional<shared::BestShare> best = best_.best_share();
  double best_difficulty = 0.0;
  double best_network = 0.0;
  std::optional<double> best_age;
  if (best) {
    best_difficulty = best->difficulty;
    best_network = best->network_difficulty;
    best_age = seconds_between(best->found_at, now);
  }

  Report report;
  report.event = ipc::Event::Stats{rate_total,
                                   rate_gpu,
                                   rate_cpu,
                                   accepted,
                                   rejected,
                                   stale,
                                   accepted_per_min,
                                   best_difficulty,
                                   best_network,
                                   best_age,
                                   blocks,
                                   eta,
                                   network_difficulty,
                                   height,
                                   rtt_ms,
                                   readings.gpu_temp_c,
                                   readings.gpu_fan_pct,
                                   readings.gpu_power_w,
                                   readings.cpu_temp_c};

  const std::uint64_t rejected_not_stale = rejected > stale ? rejected - stale : 0;
  std::string shares_text = std::to_string(accepted) + " ok (" + format_fixed(accepted_per_min, 1) +
                            "/min), " + std::to_string(stale) + " stale, " +
                            std::to_string(rejected_not_stale) + " rejected";
  std::string pool_text = "pool -";
  if (rtt_ms) {
    pool_text = "pool " + format_fixed(*rtt_ms, *rtt_ms >= 10 ? 0 : 1) + " ms";
  }
  std::string best_text = "-";
  if (best_difficulty > 0) {
    best_text = format_difficulty(best_difficulty);
    if (best_network > 0) {
      best_text += " of " + format_difficulty(best_network) + " (" +
                   format_percentage(best_difficulty / best_network * 100.0) + ")";
    }
  }
  report.line = "[miner] " + format_hashrate(rate_total) + " | shares " + shares_text + " | " +
                pool_text + " | best " + best_text + " | blocks " + std::to_string(blocks) +
                " | est. block: " + format_eta(eta) +
                temperature_text(readings.gpu_temp_c, readings.cpu_temp_c);
  return report;
}

}  // namespace detail
}  // namespace stats
