#pragma once
// The statistics reporter: every interval one "stats" event and, in text mode, one status line;
// every ten minutes (first after one) a detail line per NVIDIA GPU.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace shared {
class Shared;
}

namespace stats {

// Body of the statistics thread; never returns. `interval_secs` is --stats-interval (at least
// 1; huge values saturate instead of overflowing the sleep); `telemetry` asks for NVML.
void run_reporter(std::shared_ptr<shared::Shared> shared, std::uint64_t interval_secs,
                  bool telemetry);

// "999 H/s", "1.00 kH/s", "2.50 GH/s", ...
[[nodiscard]] std::string format_hashrate(double rate);
// x >= 0.1: three decimals; else scientific with two ("5.00e-2").
[[nodiscard]] std::string format_difficulty(double x);
// "unknown" without an estimate, "never" when not finite, else "59s", "1m 0s", "1h 0m", "1d 1h".
[[nodiscard]] std::string format_eta(std::optional<double> seconds);

}  // namespace stats
