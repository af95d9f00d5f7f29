#pragma once
// The statistics reporter: every interval one "stats" event and, in text mode, one status line;
// every ten minutes (first after one) a detail line per NVIDIA GPU.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ipc/ipc.hpp"

namespace shared {
class BestShareState;
class Counters;
struct CounterSnapshot;
class Output;
}  // namespace shared
namespace telemetry {
struct GpuReport;
}

namespace stats {

// The parts of the shared state the statistics read, and where they print. They must outlive
// the reporter (start-up keeps them until the process ends).
struct SharedParts {
  const shared::Counters& counters;
  const shared::BestShareState& best;
  shared::Output& output;
};

// Body of the statistics thread; never returns. `interval_secs` is --stats-interval (at least
// 1; huge values saturate instead of overflowing the sleep); `telemetry` asks for NVML.
void run_reporter(SharedParts shared, std::uint64_t interval_secs, bool telemetry);

// "999 H/s", "1.00 kH/s", "2.50 GH/s", ...
[[nodiscard]] std::string format_hashrate(double rate);
// x >= 0.1: three decimals; else scientific with two ("5.00e-2").
[[nodiscard]] std::string format_difficulty(double x);
// "unknown" without an estimate, "never" when not finite, else "59s", "1m 0s", "1h 0m", "1d 1h".
[[nodiscard]] std::string format_eta(std::optional<double> seconds);

// The percentage text of the best line: p >= 0.01 with two decimals, else scientific with one,
// followed by "%".
[[nodiscard]] std::string format_percentage(double p);

// The temperature text ending the status line: " | GPU {}C CPU {}C", " | GPU {}C",
// " | CPU {}C", or empty without either reading.
[[nodiscard]] std::string temperature_text(std::optional<std::uint32_t> gpu_c,
                                           std::optional<std::uint32_t> cpu_c);

// The detail line of one NVIDIA card, without the "[gpu] " tag: "NVML {index} {name}: " and the
// power, clock, PCIe and throttling parts that have readings, joined by ", ".
[[nodiscard]] std::string gpu_detail_line(const telemetry::GpuReport& report);

}  // namespace stats

namespace stats::detail {

using Clock = std::chrono::steady_clock;

// What one cycle reports: the "stats" event and the status line (without line feed).
struct Report {
  ipc::Event::Stats event;
  std::string line;
};

// The hardware readings a cycle reports, each absent when unknown.
struct Readings {
  std::optional<std::uint32_t> gpu_temp_c;
  std::optional<std::uint32_t> gpu_fan_pct;
  std::optional<double> gpu_power_w;
  std::optional<std::uint32_t> cpu_temp_c;
};

// The reporter's state between cycles; `cycle` runs steps that follow the sleep, for the instant
// `now` and the counters read then. One thread owns the object.
class Reporter {
 public:
  // `accepted` is the accepted-share count at `start`; `best` must outlive the reporter.
  Reporter(const shared::BestShareState& best, std::uint64_t accepted, Clock::time_point start);
  [[nodiscard]] Report cycle(Clock::time_point now, const shared::CounterSnapshot& counts,
                             const Readings& readings = {});

 private:
  // Hashes a second since the previous cycle, of all workers, the GPUs and the CPU.
  struct Rates {
    double total = 0;
    double gpu = 0;
    double cpu = 0;
  };
  // The rates since the previous cycle, which `now` and `counts` then become.
  [[nodiscard]] Rates rates_since_previous(Clock::time_point now,
                                           const shared::CounterSnapshot& counts);
  // Accepted shares a minute over the last minute, `accepted` counted at `now`.
  [[nodiscard]] double accepted_per_minute(Clock::time_point now, std::uint64_t accepted);

  const shared::BestShareState& best_;
  Clock::time_point previous_;
  std::uint64_t previous_total_ = 0;
  std::uint64_t previous_gpu_ = 0;
  std::uint64_t previous_cpu_ = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> accepted_window_;
};

// Sleeps `seconds` whole seconds in slices of at most a day, so that any value works.
void sleep_seconds(std::uint64_t seconds);

}  // namespace stats::detail
