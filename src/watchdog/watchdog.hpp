#pragma once
// The two watchdogs of GPU mining. Start-up starts both, the idle watchdog first, only when GPUs
// are in use; neither returns. They read the GPU slots without a common lock, take the
// best-share lock only to read the current algorithm and the job lock only to see whether a job
// is held. The stall watchdog is the only writer of the slots' stall marks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/algo.hpp"

namespace shared {
class CpuPlan;
class GpuSlots;
class JobBoard;
class MinerClock;
class Output;
}  // namespace shared

namespace watchdog {

// The parts of the shared state the watchdogs use. They must outlive the watchdogs (start-up
// keeps them until the process ends).
struct SharedParts {
  shared::JobBoard& board;
  shared::GpuSlots& gpus;
  const shared::CpuPlan& cpu;
  const shared::MinerClock& clock;
  shared::Output& output;
};

inline constexpr std::chrono::seconds IDLE_CHECK_INTERVAL{10};
inline constexpr std::chrono::seconds STALL_CHECK_INTERVAL{5};
// A GPU that should mine and finished no launch for longer than this is stalled.
inline constexpr std::uint64_t STALL_AFTER_US = 90'000'000;
inline constexpr int IDLE_EXIT_STATUS = 1;

// Every 10 s: when no GPU worker is alive and the CPU cannot mine the current job either,
// prints the three-line explanation to standard error and ends the process with status 1.
[[noreturn]] void run_idle_watchdog(SharedParts shared);

// Every 5 s: marks a GPU stalled after more than 90 s without a finished launch while it should
// mine, unmarks it when one finishes, and reports each change on standard error. `device_names`
// are the display names of the GPUs in slot order.
[[noreturn]] void run_stall_watchdog(std::vector<std::string> device_names, SharedParts shared);

// The idle watchdog's text, three lines, without the final line feed.
[[nodiscard]] std::string idle_exit_message(std::string_view label);

}  // namespace watchdog

// --- the watchdogs' seams, for tests ---

namespace watchdog::detail {

// What the loops do between and after checks; the defaults sleep, read the clock's now_us and end
// the process through platform::exit_process. A test's `exit` may throw to leave the loop.
struct Hooks {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::uint64_t()> now_us;
  std::function<void(int)> exit;
};

// One check of the idle watchdog: the label to exit with, or nothing to carry on.
[[nodiscard]] std::optional<std::string> idle_check(const SharedParts& shared);

// The CPU mines `algo` in place of the GPUs: KYVHash, the CPU able to hash it, and mining
// threads, or stand-by threads while no GPU mines it.
[[nodiscard]] bool cpu_backup(const SharedParts& shared, shared::Algo algo);

struct StallEvent {
  enum class Kind { stalled, resumed };
  Kind kind = Kind::stalled;
  std::size_t slot = 0;
  std::uint64_t seconds = 0;  // stalled: whole seconds since the reference time
  friend bool operator==(const StallEvent&, const StallEvent&) = default;
};

// One check of the stall watchdog at `now_us`: updates the marks, calls capability_changed once
// when something changed, prints one line per event and returns the events in slot order.
std::vector<StallEvent> stall_check(const SharedParts& shared,
                                    const std::vector<std::string>& device_names,
                                    std::uint64_t now_us);

[[noreturn]] void run_idle_watchdog(const SharedParts& shared, const Hooks& hooks);
[[noreturn]] void run_stall_watchdog(const std::vector<std::string>& device_names,
                                     const SharedParts& shared, const Hooks& hooks);

}  // namespace watchdog::detail
