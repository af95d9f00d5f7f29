#pragma once
// The CPU mining thread and the one answer to "why can the CPU not mine this algorithm".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "consensus/consensus.hpp"
#include "shared/job.hpp"

namespace shared {
class Counters;
class FoundShares;
class GpuSlots;
class JobBoard;
class Output;
}  // namespace shared

namespace worker {

// The parts of the shared state a CPU worker uses. They must outlive the worker (start-up keeps
// them until the process ends).
struct SharedParts {
  shared::JobBoard& board;
  const shared::GpuSlots& gpus;  // a stand-by thread's rule
  shared::FoundShares& shares;
  shared::Counters& counters;
  shared::Output& output;
  std::uint32_t intensity;  // 1..100
};

// Body of CPU thread "worker-{index}": takes the current job, mines KYVHash four nonces a pass
// over the extranonce2 values index, index + stride, ..., records and submits its shares,
// counts its hashes and throttles to the shared intensity. A stand-by thread mines only while
// no GPU able to mine the job is unstalled. Never returns while the process runs; a fatal
// error (the reference hash failing) is printed and ends this thread alone.
void run_cpu_worker(SharedParts shared, std::uint64_t index, std::uint64_t stride, bool standby);

// Whether the CPU can mine `algo` now; the error says why not. For KYVHash with `wait` it blocks
// until the tables are built and checked; without it a build still running counts as able.
[[nodiscard]] std::expected<void, std::string> cpu_can_mine(shared::Algo algo, bool wait);

}  // namespace worker

// --- the worker's seams, for tests ---

namespace worker::detail {

using Clock = std::chrono::steady_clock;

struct CpuWorkerHooks {
  // The hash of one header; empty: consensus::KYVHASH.
  std::function<consensus::Hash(const consensus::Header&)> hash;
  // The hashes of a pass's headers (one to four), out[i] of headers[i]; empty: `hash` of each
  // header in order when `hash` is given, else consensus::kyvhash_reference_many.
  std::function<void(std::span<const consensus::Header> headers, std::span<consensus::Hash> out)>
      hash_many;
  // Whether the CPU can hash KYVHash, the error saying why not (blocking until the tables are
  // ready); empty: the library wrapper's initialisation.
  std::function<std::expected<void, std::string>()> kyvhash_can_hash;
  // Clock and sleep; empty: the steady clock and std::this_thread::sleep_for.
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  // The last nonce of an extranonce2 value's range; tests shrink it to walk the extranonce2
  // space quickly.
  std::uint32_t last_nonce = 0xFFFFFFFF;
};

// The worker's state machine. `step` runs the main loop once: it takes a job (blocking as the
// wait mode says) and returns once it skipped the job, found its extranonce2 values used up or
// left it for a newer generation. One thread owns the object.
class CpuWorker {
 public:
  CpuWorker(SharedParts shared, std::uint64_t index, std::uint64_t stride, bool standby,
            CpuWorkerHooks hooks = {});
  void step();
  [[noreturn]] void run();

 private:
  enum class Leave { exhausted, generation };
  Leave mine(const shared::MinerJob& job);
  bool pass(const shared::MinerJob& job, consensus::Header& header,
            const std::vector<std::uint8_t>& extranonce2,
            const std::optional<consensus::Target>& block_target);
  void pause(Clock::duration pass_time);

  SharedParts shared_;
  const std::uint64_t index_;
  const std::uint64_t stride_;
  const bool standby_;
  CpuWorkerHooks hooks_;
  const std::string label_;
  const bool reporter_;

  shared::Algo last_reported_ = shared::ALGO_NONE;
  std::optional<shared::MinerJob> previous_;
  std::uint64_t counter_;
  std::uint32_t nonce_position_ = 0;
  std::uint64_t generation_ = 0;
  bool take_current_ = true;
};

}  // namespace worker::detail
