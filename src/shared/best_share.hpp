#pragma once
// `BestShareState`: the current algorithm and the best share found since start or since the
// algorithm last changed, under one lock (`best_state`).
//
// Threads: every member may be called from any thread; each takes the lock for its own length
// only. Code that must also take the job board's lock takes this one first.

#include <mutex>
#include <optional>

#include "shared/algo.hpp"
#include "shared/clock.hpp"

namespace shared {

struct BestShare {
  double difficulty = 0.0;
  double network_difficulty = 0.0;
  Clock::time_point found_at{};
};

class BestShareState {
 public:
  // `clock` stamps each best share; it must outlive the state.
  explicit BestShareState(const MinerClock& clock) : clock_(clock) {}

  // Makes `algo` the current algorithm. True when it changed; the best share is then cleared,
  // unless there was no current algorithm before.
  [[nodiscard]] bool switch_to(Algo algo);

  // The current algorithm; ALGO_NONE before the first job.
  [[nodiscard]] Algo current_algo() const;

  // A share of `algo`: kept as the best when its difficulty is above the best one's (above 0
  // for the first). Shares of another algorithm than the current one are ignored, any before
  // the first job counts. True when the share counted.
  [[nodiscard]] bool record(Algo algo, double difficulty, std::uint32_t nbits);

  // A copy of the best share, if any.
  [[nodiscard]] std::optional<BestShare> best_share() const;

 private:
  const MinerClock& clock_;
  mutable std::mutex mutex_;
  Algo current_algo_ = ALGO_NONE;
  std::optional<BestShare> best_;
};

}  // namespace shared
