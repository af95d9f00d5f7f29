#pragma once
// The GPU mining thread: one per detected card ("gpu-{slot}"). It opens the card, keeps the
// card's KYVHash capability in the shared state up to date through its guard (offered once the
// kernel passed its self-test; from the open until then the card is marked as getting ready),
// loads the kernel and tables of the card's table window, lets the window tuning measure and
// switch windows, and mines the current job: one or two launches queued on the card, every
// reported nonce hashed again on the CPU, shares recorded and queued. It adapts the launch size
// to the card's speed, throttles to the intensity, and reopens a failing card, up to a limit.
//
// Threads: the worker alone uses its backend; it shares only the parts of the shared state in
// `SharedParts` (atomics, and locks only through their own operations, never while talking to
// the card) and the tuning file's lock with other threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/device.hpp"
#include "consensus/consensus.hpp"
#include "gpu_worker/tune.hpp"
#include "shared/gpu_capability.hpp"
#include "shared/job.hpp"
#include "tuning/tuning.hpp"

namespace shared {
class Announcer;
class Counters;
class CpuPlan;
class FoundShares;
class GpuSlots;
class JobBoard;
class MinerClock;
class Output;
}  // namespace shared

namespace gpu_worker {

// The parts of the shared state a GPU worker uses. They must outlive the worker (start-up keeps
// them until the process ends).
struct SharedParts {
  shared::JobBoard& board;
  shared::GpuSlots& gpus;
  const shared::Announcer& announcer;
  shared::FoundShares& shares;
  shared::Counters& counters;
  const shared::CpuPlan& cpu;
  const shared::MinerClock& clock;
  // Also handed to the backends, whose compile threads may outlive the worker.
  std::shared_ptr<shared::Output> output;
  std::uint32_t intensity;  // 1..100
  Window default_window;    // the table window a card starts from
  // The process's one tuning file, shared by every GPU worker.
  std::shared_ptr<tuning::TuningFile> tuning_file;
};

// Body of thread "gpu-{gpu}": `gpu` is the card's slot in the GPU slots; the worker searches
// the extranonce2 values first_extranonce2, + stride, + 2 stride, ... (stride 0 is taken as 1).
// Returns when the worker stops for good: the card could not be opened or reopened, or kept
// failing. Its capability is withdrawn and gpu_workers_alive lowered by then.
// `cpu_can_check` says whether the CPU can check KYVHash (the error: why not), waiting until its
// tables are built and verified (start-up hands in the CPU worker's answer).
void run_gpu_worker(SharedParts shared, backend::GpuDevice device, std::uint64_t gpu,
                    std::uint64_t first_extranonce2, std::uint64_t stride,
                    std::function<std::expected<void, std::string>()> cpu_can_check);

// Launches in a row that may fail before the card counts as gone, and how often a gone card is
// reopened without a collected launch in between.
inline constexpr std::uint32_t MAX_FAILURES = 5;
inline constexpr std::uint32_t MAX_REOPENS = 5;
inline constexpr std::chrono::seconds FAILURE_PAUSE{1};
inline constexpr std::chrono::seconds REOPEN_PAUSE{5};
// The kernel's hit buffer; a launch reporting more lost the surplus.
inline constexpr std::uint64_t HIT_BUFFER = 64;

}  // namespace gpu_worker

// --- the worker's state machine and seams, for tests ---

namespace gpu_worker::detail {

using Clock = std::chrono::steady_clock;
using BackendPtr = std::unique_ptr<backend::MiningBackend>;

// Empty members take the process's own.
struct WorkerHooks {
  // Opens (and reopens) the card; empty: backend::open_backend_with_fallback, reporting to the
  // shared record's output.
  std::function<std::expected<BackendPtr, std::string>(const backend::GpuDevice&)> open;
  // The CPU reference hash of every hit; empty: consensus::KYVHASH.
  std::function<consensus::Hash(const consensus::Header&)> reference;
  // Whether the CPU can check KYVHash, the error saying why not, waiting until its tables are
  // built and verified; empty: the CPU can.
  std::function<std::expected<void, std::string>()> cpu_can_check;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  TuneHooks tune;
};

enum class RunEnd { Running, Stale, Exhausted, DeviceGone };
enum class Status { Continue, DeviceGone };

// One launch queued on the card.
struct InFlight {
  std::vector<std::uint8_t> extranonce2_bytes;
  std::uint64_t extranonce2 = 0;
  consensus::Header header{};  // nonce 0
  std::uint32_t start_nonce = 0;
  std::uint32_t count = 0;
  Clock::time_point enqueued_at{};
};

// The mining of one job.
struct JobRun {
  shared::MinerJob job;
  std::uint64_t generation = 0;
  std::uint64_t depth = 2;  // launches kept queued: 1 below 100 % intensity
  std::uint32_t granule = 1;
  std::uint32_t min_batch = 256;
  std::uint32_t max_batch = 1U << 24;
  Window window;  // the backend's window when the run began; code 0 for none
  std::optional<consensus::Target> block_target;
  std::deque<InFlight> queue;  // oldest first
  // The extranonce2 (bytes, value) the cached header was built for.
  std::optional<std::pair<std::vector<std::uint8_t>, std::uint64_t>> prefix_extranonce2;
  consensus::Header header{};  // nonce 0
  RunEnd end = RunEnd::Running;
};

// Where the search picks up: the job last mined and the position in it (a job of the same work
// continues there, any other starts at the first extranonce2 value), and the launch size to
// start from.
struct ResumePoint {
  std::optional<shared::MinerJob> job{};
  std::uint64_t extranonce2 = 0;
  std::uint32_t next_nonce = 0;
  std::uint32_t batch = 256;
  std::optional<std::uint32_t> batch_cap{};  // set while the hit buffer overflowed
};

// What the worker did so far: its search position, launch size and failure counts.
struct Progress {
  std::uint64_t extranonce2 = 0;  // the value the next launch searches
  std::uint32_t next_nonce = 0;   // its first nonce
  std::uint32_t batch = 256;
  std::optional<std::uint32_t> batch_cap;
  std::uint32_t quiet_launches = 0;  // since the cap last changed
  bool overflow_warned = false;
  std::uint64_t launches = 0;  // collected in the current run
  std::uint32_t failures = 0;  // launches failed in a row
  bool first_launch_reported = false;
  std::uint32_t reopen_attempts = 0;
};

class Worker {
 public:
  // Without a resume point the search starts at `first_extranonce2`, nonce 0.
  Worker(SharedParts shared, backend::GpuDevice device, std::uint64_t gpu,
         std::uint64_t first_extranonce2, std::uint64_t stride, WorkerHooks hooks = {},
         std::optional<ResumePoint> resume = std::nullopt);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Opens the card and publishes its capability; false when it could not be opened.
  [[nodiscard]] bool start();
  // One turn of the job loop: takes a job (blocking until one is held) and mines it or skips
  // it; false once the worker stopped for good.
  [[nodiscard]] bool step();
  // The stop: withdraws the capability, releases the card and lowers gpu_workers_alive (once).
  void stop();

  // Queues launches until the run holds `depth` of them or must stop.
  Status top_up(JobRun& run);
  // One failed launch: drops the queue, moves the search position back to (extranonce2,
  // start_nonce), pauses; the fifth in a row reports the device as gone.
  Status device_error(JobRun& run, const std::string& error, std::uint64_t extranonce2,
                      std::uint32_t start_nonce);

  [[nodiscard]] const Progress& progress() const noexcept { return progress_; }
  [[nodiscard]] const Tune& tune() const noexcept { return tune_; }
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }
  [[nodiscard]] const shared::GpuCapability* capability() const noexcept {
    return guard_ ? &*guard_ : nullptr;
  }

 private:
  void load_window();
  RunEnd mine(shared::MinerJob job, std::uint64_t generation);
  void check_hits(JobRun& run, const InFlight& launch, std::vector<std::uint32_t> nonces);
  void adapt_batch(const JobRun& run, const InFlight& launch, Duration t);
  void note_overflow(const InFlight& launch, std::uint64_t reported);
  void pause(Duration t);
  bool reopen();
  void reannounce();
  void settled();
  void preparing();
  // A preparation ended: the card is offered when `ready`, withdrawn otherwise, and no longer
  // counts as getting ready.
  void preparation_ended(bool ready);
  void log(const std::string& text);
  void error(const std::string& text);

  SharedParts shared_;
  const backend::GpuDevice device_;
  const std::string label_;
  const std::uint64_t gpu_;
  const std::uint64_t first_extranonce2_;
  const std::uint64_t stride_;
  WorkerHooks hooks_;
  BackendPtr backend_;
  Tune tune_;
  Progress progress_;
  std::optional<Clock::time_point> last_collect_;
  std::optional<shared::MinerJob> previous_job_;
  std::optional<shared::GpuCapability> guard_;
  std::optional<Window> failed_window_;  // the window whose last preparation here failed
  shared::Algo named_algo_ = shared::ALGO_NONE;
  std::uint64_t generation_ = 0;
  bool want_newer_ = false;
  bool stopped_ = false;
};

}  // namespace gpu_worker::detail
