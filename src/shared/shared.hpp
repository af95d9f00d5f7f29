#pragma once
// `Shared`: the miner's one shared state record. Start-up builds it once and hands a counted
// reference (std::shared_ptr) to the pool session, every CPU and GPU worker, the statistics
// reporter and the watchdogs; it lives until the process ends.
//
// Locks: `job` (with `job_cv`) and `best_state`. No operation holds both; code that must nest
// them takes best_state first. Counters, `job_generation` and the per-GPU vectors are atomics
// read and written without a lock. Every member function may be called from any thread.
// Text lines and events go through the record's `Output` (shared/output.hpp), printed by
// whichever thread calls publish_job, announce or submit, one write per line.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/job.hpp"
#include "shared/share_queue.hpp"

namespace shared {

class Output;

using Clock = std::chrono::steady_clock;

// What start-up fixes when it builds the record.
struct SharedConfig {
  std::size_t gpu_count = 0;
  std::size_t mining_threads = 0;
  std::size_t standby_threads = 0;
  // GPUs are meant to mine this algorithm (start-up: KYVHash exactly when GPUs are in use).
  std::array<bool, ALGO_COUNT> gpu_planned{false, false, false};
  std::uint32_t intensity = 100;  // clamped to 1..100 by the constructor
  std::uint32_t default_window = 16;
  // Why the CPU cannot mine an algorithm, asked without waiting; empty means
  // worker::cpu_unavailable(algo, false). Tests replace it.
  std::function<std::optional<std::string>(Algo)> cpu_unavailable{};
  // Whether the CPU reference hash works right now: KYVHash with its tables built and verified
  // (a build still running is not yet). Empty means the library wrapper's status. Tests
  // replace it.
  std::function<bool(Algo)> cpu_reference_ready{};
};

struct BestShare {
  double difficulty = 0.0;
  double network_difficulty = 0.0;
  Clock::time_point found_at{};
};

class Shared {
 public:
  // `output` receives every line and event of the record; null means the process's standard
  // output, standard error and ipc::emit (shared/output.hpp, `default_output`).
  Shared(ShareSender share_sender, SharedConfig config, std::shared_ptr<Output> output = nullptr);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  // --- fixed at start-up ---
  const Clock::time_point started;
  const std::size_t gpu_count;
  const std::size_t mining_threads;
  const std::size_t standby_threads;
  const std::array<bool, ALGO_COUNT> gpu_planned;
  const std::uint32_t intensity;  // 1..100
  const std::uint32_t default_window;

  // --- job state (generation readable without the lock) ---
  std::atomic<std::uint64_t> job_generation{0};
  std::atomic<std::uint64_t> job_started_us{0};

  // --- counters, only ever increased ---
  std::atomic<std::uint64_t> hashes_total{0};
  std::atomic<std::uint64_t> hashes_gpu{0};
  std::atomic<std::uint64_t> hashes_cpu{0};
  std::atomic<std::uint64_t> shares_accepted{0};
  std::atomic<std::uint64_t> shares_rejected{0};  // stale ones included
  std::atomic<std::uint64_t> shares_stale{0};
  std::atomic<std::uint64_t> blocks_found{0};
  std::atomic<std::uint64_t> shares_dropped{0};

  // --- other values ---
  std::atomic<std::uint64_t> pool_rtt_us{0};  // 0 = none yet
  std::atomic<std::uint32_t> last_nbits{0};   // 0 = no job yet
  std::atomic<std::uint32_t> last_height{0};
  std::atomic<std::uint32_t> gpu_workers_alive{0};
  std::atomic<std::uint32_t> gpus_settled{0};
  std::array<std::atomic<std::uint32_t>, ALGO_COUNT> capable_gpus{};

  // --- per GPU slot, length gpu_count ---
  std::vector<std::atomic<std::uint32_t>> gpu_caps;  // bit (1 << algo) while able to mine it
  std::vector<std::atomic<std::uint64_t>> gpu_ready_at_us;
  std::vector<std::atomic<std::uint64_t>> gpu_stalled_since_us;  // 0 = not stalled
  std::vector<std::atomic<std::uint64_t>> gpu_last_launch_done_us;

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

  // The current algorithm; ALGO_NONE before the first job.
  [[nodiscard]] Algo current_algo() const;

  // Counts a block candidate and keeps the best share, for shares of the current algorithm
  // (or any before the first job).
  void record_share(Algo algo, double difficulty, std::uint32_t nbits, bool is_block);

  // A copy of the best share since start or since the algorithm last changed.
  [[nodiscard]] std::optional<BestShare> best_share() const;

  // Blocks until a job is held; returns (generation, copy of the job).
  [[nodiscard]] std::pair<std::uint64_t, MinerJob> wait_for_job();
  // Blocks until a job is held and the generation differs from `generation`.
  [[nodiscard]] std::pair<std::uint64_t, MinerJob> wait_for_job_after(std::uint64_t generation);

  // After a GPU's capability for `algo` changed: when it is the current algorithm, announce it
  // again and, while a job is held, bump the generation and wake every worker.
  void capability_changed(Algo algo);

  // Queues the share for the pool without blocking; a full queue drops and counts it (the
  // first drop of the process prints one warning).
  void submit(FoundShare share);

  // Decides and reports where `algo` is mined: one text or error line, a "pow" event and a
  // "status" event.
  void announce(Algo algo);

  // Some GPU able to mine `algo` is not stalled.
  [[nodiscard]] bool gpu_mines(Algo algo) const noexcept;

  // Whether a job is held now (takes the job lock).
  [[nodiscard]] bool has_job() const;

  // Why the CPU cannot mine `algo` now, asked without waiting (SharedConfig::cpu_unavailable);
  // nothing when it can.
  [[nodiscard]] std::optional<std::string> cpu_unavailable(Algo algo) const;

  // Whether the CPU can check hits of `algo` right now (SharedConfig::cpu_reference_ready):
  // unlike `cpu_unavailable`, tables still being built count as not ready. Never blocks.
  [[nodiscard]] bool cpu_reference_ready(Algo algo) const;

  // Whole microseconds since `started`; 0 for a reading before it.
  [[nodiscard]] std::uint64_t now_us() const noexcept;
  [[nodiscard]] std::uint64_t to_us(Clock::time_point t) const noexcept;

  // Where this record's lines and events go (never null).
  [[nodiscard]] Output& output() const noexcept { return *output_; }

 private:
  struct BestState {
    Algo current_algo = ALGO_NONE;
    std::optional<BestShare> best_share;
  };

  std::shared_ptr<Output> output_;
  std::function<std::optional<std::string>(Algo)> cpu_unavailable_;
  std::function<bool(Algo)> cpu_reference_ready_;
  ShareSender share_sender_;
  std::atomic<std::uint64_t> next_session_{1};

  mutable std::mutex job_mutex_;
  std::condition_variable job_cv_;
  std::optional<MinerJob> job_;

  mutable std::mutex best_mutex_;
  BestState best_;
};

}  // namespace shared
