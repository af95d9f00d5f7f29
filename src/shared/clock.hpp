#pragma once
// `MinerClock`: the one clock of the shared state. Every microsecond time stamp the miner keeps
// (job start, GPU ready, launch done, stall marks) counts from its first reading, `started`.
// Tests hand in a clock of their own, so that time moves only when they say so.
//
// Threads: every member may be called from any thread; the `now` function must allow that too.

#include <chrono>
#include <cstdint>
#include <functional>

namespace shared {

using Clock = std::chrono::steady_clock;

class MinerClock {
 public:
  using Now = std::function<Clock::time_point()>;

  // `now` reads the monotonic clock; empty means Clock::now. It is read once here for `started`.
  explicit MinerClock(Now now = {});

  [[nodiscard]] Clock::time_point started() const noexcept { return started_; }
  [[nodiscard]] Clock::time_point now() const;
  // Whole microseconds from `started` to now, or to `t`; 0 for a reading before `started`.
  [[nodiscard]] std::uint64_t now_us() const;
  [[nodiscard]] std::uint64_t to_us(Clock::time_point t) const noexcept;

 private:
  Now now_;
  Clock::time_point started_;
};

}  // namespace shared
