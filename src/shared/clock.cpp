#include "shared/clock.hpp"

#include <utility>

namespace shared {

MinerClock::MinerClock(Now now) : now_(std::move(now)) {
  if (!now_) {
    now_ = [] { return Clock::now(); };
  }
  started_ = now_();
}

Clock::time_point MinerClock::now() const {
  return now_();
}

std::uint64_t MinerClock::now_us() const {
  return to_us(now());
}

std::uint64_t MinerClock::to_us(Clock::time_point t) const noexcept {
  if (t <= started_) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t - started_).count());
}

}  // namespace shared
