#pragma once
// Start-up of kyv-miner. Its decisions come first, as pure functions: the case-insensitive copy
// of the KYV_ variables, the pool login and endpoint, what an empty GPU list means, the CPU
// thread plan, the start-up and probe lines, the suggested difficulty, the tables-ready line and
// the reconnect back-off. The steps at the end carry them out, in the order `run` in main.cpp
// takes them; they print, start threads and may end the process. Everything runs on the main
// thread; the steps before the first thread is started (and `copy_env_case_insensitive`, which
// writes the process environment) run before any other thread exists.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/device.hpp"
#include "ipc/ipc.hpp"
#include "main/args.hpp"
#include "platform/process.hpp"
#include "shared/share_queue.hpp"
#include "stratum/session_config.hpp"

#ifndef KYV_DEFAULT_POOL_HOST
#error "KYV_DEFAULT_POOL_HOST comes from the build (a CMake cache variable)"
#endif

namespace shared {
class Output;
class Shared;
}  // namespace shared

namespace miner {

// The build's default pool host; the payout mode picks the port.
inline constexpr std::string_view DEFAULT_POOL_HOST = KYV_DEFAULT_POOL_HOST;
inline constexpr std::uint16_t PPLNS_PORT = 3111;
inline constexpr std::uint16_t SOLO_PORT = 3112;

// --- environment --------------------------------------------------------------------------

// The variables that are also found under a name differing only in ASCII letter case, in the
// order they are looked at. KYV_REQUIRE_GPU and KYV_TUNING_FILE are deliberately not here.
inline constexpr std::array<std::string_view, 10> ENV_FALLBACK_NAMES = {
    "KYV_WALLET",   "KYV_WORKER",  "KYV_USER",    "KYV_MODE",      "KYV_POOL",
    "KYV_PASSWORD", "KYV_BACKEND", "KYV_THREADS", "KYV_INTENSITY", "KYV_GPU_ID"};

struct EnvCopy {
  std::string name;   // the exact name to set
  std::string value;  // taken from the first snapshot entry matching it ignoring case
};

// Which exact names to set: for each name of ENV_FALLBACK_NAMES that `lookup` does not find,
// the first snapshot entry of the same length equal to it ignoring ASCII case (A-Z only).
[[nodiscard]] std::vector<EnvCopy> plan_env_copies(
    const std::vector<platform::EnvEntry>& snapshot,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Snapshot, plan and set. The error is the platform's text for a variable it could not set.
[[nodiscard]] std::expected<void, std::string> copy_env_case_insensitive();

// --- pool account -------------------------------------------------------------------------

inline constexpr std::string_view MISSING_USER_MESSAGE =
    "kyv-miner: set --user <address[.rig]>, or --wallet with an optional --rig";

// --user unchanged; else --wallet, with ".rig" when --rig is given and not empty. The error
// is MISSING_USER_MESSAGE (exit status 2).
[[nodiscard]] std::expected<std::string, std::string> resolve_user(const Args& args);

// --pool unchanged; else the default host with the port of the payout mode.
[[nodiscard]] std::string resolve_pool(const Args& args);

// --- no GPU found -------------------------------------------------------------------------

// What an empty device list means for the chosen backend: either go on (status 0) after the
// stdout line, or print the stderr lines (each a separate write) and exit with the status.
struct NoGpuOutcome {
  int exit_status = 0;
  std::vector<std::string> stderr_lines;
  std::string stdout_line;
};
[[nodiscard]] NoGpuOutcome on_no_gpu(BackendKind backend, bool require_gpu);

// --- thread plan --------------------------------------------------------------------------

struct ThreadPlan {
  std::size_t gpu_count = 0;
  std::size_t mining_threads = 0;
  std::size_t standby_threads = 0;
  bool gpus_in_use = false;

  // T: CPU worker threads started (at most one of the two counts is non-zero).
  [[nodiscard]] std::size_t cpu_workers() const { return mining_threads + standby_threads; }
  // S: the extranonce2 stride shared by every CPU and GPU worker.
  [[nodiscard]] std::size_t stride() const { return cpu_workers() + gpu_count; }
};

// `threads` is --threads; `cores` at least 1.
[[nodiscard]] ThreadPlan plan_threads(std::size_t cores, std::size_t gpu_count, BackendKind backend,
                                      std::optional<std::size_t> threads);

// --- start-up report ----------------------------------------------------------------------

// The banner, one "[gpu] found: {}" line per device and the stand-by line when there is one.
[[nodiscard]] std::vector<std::string> startup_lines(const ThreadPlan& plan,
                                                     const std::vector<std::string>& gpu_names);

[[nodiscard]] ipc::Event::Startup startup_event(const ThreadPlan& plan,
                                                const std::vector<std::string>& gpu_names);

// The intensity line and, with GPUs, the launch-depth line; none at 100 %.
[[nodiscard]] std::vector<std::string> intensity_lines(std::uint32_t intensity,
                                                       std::size_t gpu_count);

// Clamped intensity x (CUDA cards x 0.0001) / 100; absent without CUDA cards.
[[nodiscard]] std::optional<double> suggested_difficulty(std::uint32_t intensity,
                                                         std::size_t cuda_cards);

// "GPUs: [\"a\", \"b\"], CPU cores: 8, CPU path: bmi2_adx": names quoted, quotes, backslashes
// and control characters escaped; the path is the CPU arithmetic's (kyvhash::product_path).
[[nodiscard]] std::string probe_line(const std::vector<std::string>& gpu_names, std::uint64_t cores,
                                     std::string_view cpu_path);

// "[cpu] KYVHash tables ready and self-tested (compact, 7 MiB) in 1.2 s".
[[nodiscard]] std::string tables_ready_line(bool fast, std::uint64_t table_bytes,
                                            std::chrono::nanoseconds elapsed);

// "KYVHash: NOT mining - {}" with the initialisation error's text.
[[nodiscard]] std::string tables_failed_message(std::string_view error);

// --- reconnect loop -----------------------------------------------------------------------

inline constexpr std::uint64_t BACKOFF_MAX_SECS = 60;
inline constexpr std::chrono::seconds BACKOFF_RESET_AFTER{60};

// Waits between connection attempts: 1, 2, 4, ... 60, 60 s; a connection that stayed
// authorised for 60 s or more starts them again at 1 s. Owned by the reconnect loop.
class Backoff {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The wait after a session ended at `now`; `authorized_at` is when the pool authorised it.
  [[nodiscard]] std::uint64_t next_wait(std::optional<Instant> authorized_at, Instant now);

 private:
  std::uint64_t delay_ = 1;
};

[[nodiscard]] std::string connection_error_line(std::string_view error, std::uint64_t wait);
[[nodiscard]] std::string reconnect_message(std::uint64_t wait);
[[nodiscard]] std::string dropped_shares_line(std::size_t count);

// --- the steps, in the order run() takes them ----------------------------------------------

inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_FATAL = 101;

// "kyv-miner: {what}" on standard error (it reads the same in both modes), then exit status 101.
[[noreturn]] void fatal(std::string_view what);

// Before anything can fault or load a library: the crash report, the restricted library search
// path, and the KYV_ variables found under another letter case copied for the parser to see.
void prepare_process();

// --probe: the CUDA list, then the OpenCL list, joined as they are (a card with both drivers
// shows twice), the cores and the CPU arithmetic's path, as the probe event or line; then exit
// status 0.
[[noreturn]] void answer_probe(const std::shared_ptr<shared::Output>& out, std::size_t cores);

// Who mines where: the pool login and endpoint. Without a login, its message and exit status 2.
struct Account {
  std::string user;
  std::string pool;
};
[[nodiscard]] Account resolve_account(const Args& args, shared::Output& out);

// The cards found for --backend and --gpu-id, in slot order, with their display names.
struct Cards {
  std::vector<backend::GpuDevice> devices;
  std::vector<std::string> names;
  std::size_t cuda = 0;  // how many are CUDA devices
};
// Asks no driver for --backend cpu. An empty list ends the process where the backend demands a
// card (on_no_gpu), else says so and goes on without cards.
[[nodiscard]] Cards find_cards(const Args& args, const std::shared_ptr<shared::Output>& out);

// The start-up lines and the start-up event.
void announce_startup(shared::Output& out, const ThreadPlan& plan,
                      const std::vector<std::string>& gpu_names);

// Fixes the library's table mode (the small tables for GPUs, the large ones for the CPU alone)
// before any thread that could build them exists, then starts "kyvhash-init", which builds and
// self-tests them and reports how that went.
void start_table_init(const std::shared_ptr<shared::Output>& out, const ThreadPlan& plan);

// The share queue and the one shared record, which every thread started afterwards holds; then
// the intensity lines.
struct MiningState {
  std::shared_ptr<shared::Shared> shared;
  shared::ShareReceiver shares;  // the queue's receiving end, for the pool sessions
};
[[nodiscard]] MiningState build_shared_state(const Args& args, const ThreadPlan& plan,
                                             std::shared_ptr<shared::Output> out);

// The CPU workers "worker-{j}", each on its own residue class of extranonce2 values modulo the
// plan's stride.
void start_cpu_workers(const std::shared_ptr<shared::Shared>& shared, const ThreadPlan& plan);

// One worker "gpu-{i}" a card, on the extranonce2 values after the CPU workers' first ones.
void start_gpu_workers(const std::shared_ptr<shared::Shared>& shared, const ThreadPlan& plan,
                       std::vector<backend::GpuDevice> devices);

// The statistics reporter (with card telemetry when a CUDA card is in use) and, with cards, the
// idle and stall watchdogs.
void start_monitors(const std::shared_ptr<shared::Shared>& shared, const ThreadPlan& plan,
                    const Args& args, const Cards& cards);

// The pool settings every session of the reconnect loop reads.
[[nodiscard]] stratum::SessionConfig session_config(const Args& args, const Account& account,
                                                    const Cards& cards);

// The pool, for the rest of the process's life: one session after another with the back-off
// between them; no job is held between two, and nothing found for a lost one is ever sent.
[[noreturn]] void mine_forever(MiningState& state, const stratum::SessionConfig& config,
                               shared::Output& out);

}  // namespace miner
