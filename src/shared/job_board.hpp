#pragma once
// `JobBoard`: the current job and its generation, where the pool session publishes jobs and
// the workers wait for them. Publishing also keeps the last nBits and height, reports a new
// height, and switches and announces the algorithm when it changed. A capability change of the
// current algorithm moves every worker to the job again.
//
// Locks: the job lock (with its condition variable), and through the best-share state its own;
// no operation holds both. `job_generation` is read without the lock. Every member may be
// called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/algo.hpp"
#include "shared/job.hpp"

namespace shared {

class Announcer;
class BestShareState;
class Counters;
class MinerClock;

class JobBoard {
 public:
  // The references must outlive it.
  JobBoard(const MinerClock& clock, Counters& counters, BestShareState& best,
           const Announcer& announcer);
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  // Makes `job` current: records nBits and height (new-height line and event), switches and
  // announces the algorithm when it changed (clearing the best share), then replaces the job,
  // bumps the generation and wakes every waiting worker. Called by the pool session only.
  void publish_job(MinerJob job);

  // Clears the job and bumps the generation without waking anyone: waiting workers wait for
  // the next job, working ones leave theirs at their next check. The reconnect loop calls it
  // after a lost connection.
  void clear_job();

  // A new pool session number, 1 for the first call. Jobs carry it; a session refuses shares
  // found on another session's jobs.
  [[nodiscard]] std::uint64_t begin_session() noexcept;

  // Blocks until a job is held; returns (generation, copy of the job).
  [[nodiscard]] std::pair<std::uint64_t, MinerJob> wait_for_job();
  // Blocks until a job is held and the generation differs from `generation`.
  [[nodiscard]] std::pair<std::uint64_t, MinerJob> wait_for_job_after(std::uint64_t generation);

  // After a GPU's capability for `algo` changed: when it is the current algorithm, announce it
  // again and, while a job is held, bump the generation and wake every worker.
  void capability_changed(Algo algo);

  // Whether a job is held now (takes the job lock).
  [[nodiscard]] bool has_job() const;

  // The current algorithm; ALGO_NONE before the first job.
  [[nodiscard]] Algo current_algo() const;

  // Rises with every change of the job and of the current algorithm's capability; read without
  // the lock, so that workers notice a change quickly.
  [[nodiscard]] std::uint64_t job_generation() const noexcept {
    return generation_.load(std::memory_order_relaxed);
  }

  // Microseconds of the clock when the first job of the current connection was published.
  [[nodiscard]] std::uint64_t job_started_us() const noexcept { return started_us_.load(); }

 private:
  const MinerClock& clock_;
  Counters& counters_;
  BestShareState& best_;
  const Announcer& announcer_;
  std::atomic<std::uint64_t> next_session_{1};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<MinerJob> job_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> started_us_{0};
};

}  // namespace shared
