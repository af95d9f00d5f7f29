#pragma once
// `Shared`: the miner's shared state, built once by start-up and kept until the process ends.
// It owns the parts below and hands each thread only the parts that thread uses:
//
//   MinerClock      the clock every time stamp counts from (the clock seam)
//   JobBoard        the current job, its generation, the waits for it
//   Counters        hash, share and block counts, pool round trip, last nBits and height
//   GpuSlots        per-GPU capability, ready and launch times, stall marks; alive and settled
//   BestShareState  the current algorithm and the best share
//   CpuPlan         the CPU's threads and what it can hash now
//   Announcer       the texts and events saying where an algorithm is mined
//   FoundShares     shares recorded and queued for the pool
//
// The parts refer to each other, never to `Shared`; they live exactly as long as it. Text lines
// and events go through the record's `Output` (shared/output.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/algo.hpp"
#include "shared/clock.hpp"
#include "shared/cpu_plan.hpp"
#include "shared/share_queue.hpp"
#include "tuning/window_code.hpp"

namespace shared {

class Announcer;
class BestShareState;
class Counters;
class FoundShares;
class GpuSlots;
class JobBoard;
class Output;

// What start-up fixes when it builds the record.
struct SharedConfig {
  std::size_t gpu_count = 0;
  std::size_t mining_threads = 0;
  std::size_t standby_threads = 0;
  // GPUs are meant to mine this algorithm (start-up: KYVHash exactly when GPUs are in use).
  PerAlgo<bool> gpu_planned{};
  std::uint32_t intensity = 100;  // clamped to 1..100 by the constructor
  tuning::WindowCode default_window{16};
  // Why the CPU cannot mine an algorithm, asked without waiting; start-up hands in the CPU
  // worker's answer, tests their own. Empty: the CPU can mine every algorithm.
  CpuPlan::CanMine cpu_can_mine{};
  // Whether the CPU reference hash works right now: KYVHash with its tables built and verified
  // (a build still running is not yet). Empty means the library wrapper's status. Tests
  // replace it.
  CpuPlan::ReferenceReady cpu_reference_ready{};
  // The monotonic clock; empty means the steady clock. Tests replace it.
  MinerClock::Now now{};
};

// The values fixed at start-up that the workers read.
struct MiningPlan {
  std::uint32_t intensity = 100;  // 1..100
  tuning::WindowCode default_window{16};
};

class Shared {
 public:
  // `output` receives every line and event of the record (not null; start-up hands in
  // shared::process_output).
  Shared(ShareSender share_sender, SharedConfig config, std::shared_ptr<Output> output);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  [[nodiscard]] const MiningPlan& plan() const noexcept;
  [[nodiscard]] const MinerClock& clock() const noexcept;
  [[nodiscard]] JobBoard& board() noexcept;
  [[nodiscard]] Counters& counters() noexcept;
  [[nodiscard]] GpuSlots& gpus() noexcept;
  [[nodiscard]] BestShareState& best() noexcept;
  [[nodiscard]] const CpuPlan& cpu() const noexcept;
  [[nodiscard]] const Announcer& announcer() const noexcept;
  [[nodiscard]] FoundShares& shares() noexcept;
  // Where this record's lines and events go.
  [[nodiscard]] Output& output() const noexcept;
  // The same output, shared: for holders that may outlive a borrowed part (a backend's
  // compile thread).
  [[nodiscard]] std::shared_ptr<Output> shared_output() const noexcept;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace shared
