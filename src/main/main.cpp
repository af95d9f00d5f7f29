// kyv-miner: prepares the process, parses the command line, answers --probe, plans and starts
// the mining threads, then runs the pool connection in a reconnect loop for the rest of the
// process's life. No thread is ever joined and main never returns: the process ends through
// platform::exit_process, so no static destructor runs under a live thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/device.hpp"
#include "backend/discovery.hpp"
#include "gpu_worker/gpu_worker.hpp"
#include "ipc/ipc.hpp"
#include "kyvhash/lib.hpp"
#include "main/args.hpp"
#include "main/startup.hpp"
#include "main/version.hpp"
#include "platform/process.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/intensity.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "stats/stats.hpp"
#include "stratum/session_config.hpp"
#include "stratum/stratum.hpp"
#include "watchdog/watchdog.hpp"
#include "worker/cpu_worker.hpp"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FATAL = 101;

// Standard error reads the same in both modes, so a fatal line needs no parsed command line.
[[noreturn]] void fatal(std::string_view what) {
  shared::process_output(false)->error("kyv-miner: " + std::string(what));
  platform::exit_process(EXIT_FATAL);
}

// Body of "kyvhash-init": builds and self-tests the tables once and reports the outcome.
void run_table_init(shared::Output& out, bool fast) {
  const auto begun = std::chrono::steady_clock::now();
  const kyvhash::Outcome outcome = kyvhash::initialize();
  if (outcome) {
    out.line(miner::tables_ready_line(fast, kyvhash::table_bytes(),
                                      std::chrono::steady_clock::now() - begun));
    return;
  }
  const std::string message = miner::tables_failed_message(outcome.error().text());
  out.error("kyv-miner: " + message);
  out.event(ipc::Event::Status{ipc::PoolState::error, message});
}

// The CUDA list, then the OpenCL list, joined as they are: a card with both drivers shows
// twice.
[[noreturn]] void probe(const std::shared_ptr<shared::Output>& out, std::size_t cores) {
  std::vector<std::string> gpus;
  for (const auto kind : {miner::BackendKind::cuda, miner::BackendKind::opencl}) {
    for (const auto& device : backend::detect_gpus(kind, std::nullopt, out)) {
      gpus.push_back(device.label());
    }
  }
  if (out->json()) {
    out->event(ipc::Event::Probe{gpus, cores});
  } else {
    out->line(miner::probe_line(gpus, cores));
  }
  platform::exit_process(0);
}

void start_or_die(std::string name, std::function<void()> body, std::string_view failure) {
  if (auto started = platform::start_thread(std::move(name), std::move(body)); !started) {
    fatal(std::string(failure) + ": " + started.error());
  }
}

watchdog::SharedParts watchdog_parts(shared::Shared& state) {
  return {state.board(), state.gpus(), state.cpu(), state.clock(), state.output()};
}

[[noreturn]] void run(int argc, char** argv) {
  // 1. Crash report and library search path, before anything else can fault or load.
  platform::prepare_process();
  platform::install_crash_filter();
  platform::restrict_library_search_path();

  // 2. KYV_ variables under another letter case, copied for the parser to see.
  if (auto copied = miner::copy_env_case_insensitive(); !copied) {
    fatal(copied.error());
  }

  // 3. The command line; help, version and usage errors end the process in there.
  const miner::Args args = miner::Args::parse(argc, argv);
  const std::shared_ptr<shared::Output> out = shared::process_output(args.json);

  // 4. and 5.
  const std::size_t cores = platform::logical_processors();
  if (args.probe) {
    probe(out, cores);
  }

  // 6. and 7. The pool account.
  const auto user = miner::resolve_user(args);
  if (!user) {
    out->error(user.error());
    platform::exit_process(EXIT_USAGE);
  }
  const std::string pool = miner::resolve_pool(args);

  // 8. GPUs.
  std::vector<backend::GpuDevice> devices;
  if (args.backend != miner::BackendKind::cpu) {
    devices = backend::detect_gpus(args.backend, args.gpu_id, out);
    if (devices.empty()) {
      const auto outcome = miner::on_no_gpu(args.backend, args.require_gpu);
      for (const auto& line : outcome.stderr_lines) {
        out->error(line);
      }
      if (outcome.exit_status != 0) {
        platform::exit_process(outcome.exit_status);
      }
      out->line(outcome.stdout_line);
    }
  }
  std::vector<std::string> gpus;
  for (const auto& device : devices) {
    gpus.push_back(device.label());
  }
  const auto cuda_cards = static_cast<std::size_t>(std::count_if(
      devices.begin(), devices.end(), [](const backend::GpuDevice& d) { return d.is_cuda(); }));

  // 9. to 11. The thread plan and what it says.
  const miner::ThreadPlan plan =
      miner::plan_threads(cores, gpus.size(), args.backend, args.threads);
  for (const auto& line : miner::startup_lines(plan, gpus)) {
    out->line(line);
  }
  out->event(miner::startup_event(plan, gpus));

  // 12. and 13. The table mode is fixed before any thread that could build the tables exists.
  const bool fast = !plan.gpus_in_use;
  kyvhash::configure(fast);
  start_or_die(
      "kyvhash-init", [out, fast] { run_table_init(*out, fast); },
      "could not start the KYVHash table thread");

  // 14. and 15. The share queue and the one shared record.
  auto [share_sender, share_receiver] = shared::make_share_queue(shared::SHARE_QUEUE_CAPACITY);
  shared::SharedConfig config;
  config.gpu_count = plan.gpu_count;
  config.mining_threads = plan.mining_threads;
  config.standby_threads = plan.standby_threads;
  config.gpu_planned[shared::ALGO_KYVHASH] = plan.gpus_in_use;
  config.intensity = shared::clamp_intensity(args.intensity);
  config.default_window = 16;
  config.cpu_unavailable = [](shared::Algo algo) { return worker::cpu_unavailable(algo, false); };
  const auto state = std::make_shared<shared::Shared>(std::move(share_sender), config, out);
  for (const auto& line : miner::intensity_lines(args.intensity, plan.gpu_count)) {
    out->line(line);
  }

  // 16. CPU workers, each on its own residue class of extranonce2 values modulo the stride.
  const std::uint64_t stride = plan.stride();
  const bool standby = plan.standby_threads > 0;
  for (std::size_t j = 0; j < plan.cpu_workers(); ++j) {
    start_or_die(
        "worker-" + std::to_string(j),
        [state, j, stride, standby] {
          worker::run_cpu_worker({state->board(), state->gpus(), state->shares(), state->counters(),
                                  state->output(), state->plan().intensity},
                                 j, stride, standby);
        },
        "could not start a worker thread");
  }

  // 17. to 19. One worker a card, on the extranonce2 values after the CPU threads' first ones.
  state->gpus().set_workers_alive(static_cast<std::uint32_t>(plan.gpu_count));
  const std::optional<double> suggest = miner::suggested_difficulty(args.intensity, cuda_cards);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::uint64_t first = plan.cpu_workers() + i;
    start_or_die(
        "gpu-" + std::to_string(i),
        [state, device = devices[i], i, first, stride] {
          gpu_worker::run_gpu_worker(
              {state->board(), state->gpus(), state->announcer(), state->shares(),
               state->counters(), state->cpu(), state->clock(), state->shared_output(),
               state->plan().intensity, state->plan().default_window},
              device, i, first, stride,
              [] { return worker::cpu_unavailable(shared::ALGO_KYVHASH, true); });
        },
        "could not start a GPU thread");
  }

  // 20. Statistics (the watchdogs only run with GPUs).
  const std::uint64_t interval = args.stats_interval;
  const bool telemetry = cuda_cards > 0;
  start_or_die(
      "",
      [state, interval, telemetry] {
        stats::run_reporter({state->counters(), state->best(), state->output()}, interval,
                            telemetry);
      },
      "could not start the statistics thread");
  if (plan.gpus_in_use) {
    start_or_die(
        "", [state] { watchdog::run_idle_watchdog(watchdog_parts(*state)); },
        "could not start the idle watchdog");
    start_or_die(
        "", [gpus, state] { watchdog::run_stall_watchdog(gpus, watchdog_parts(*state)); },
        "could not start the stall watchdog");
  }

  // 21. The pool, forever.
  const stratum::SessionConfig session_config{suggest, pool, *user, args.password,
                                              std::string(miner::USER_AGENT)};
  miner::Backoff backoff;
  for (;;) {
    std::optional<stratum::Instant> authorized_at;
    const std::string error = stratum::session({state->board(), state->counters(), state->output()},
                                               share_receiver, session_config, authorized_at);
    const std::uint64_t wait = backoff.next_wait(authorized_at, std::chrono::steady_clock::now());
    out->error(miner::connection_error_line(error, wait));
    out->event(ipc::Event::Status{ipc::PoolState::connecting, miner::reconnect_message(wait)});
    // No job between connections, and nothing found for the lost one is ever sent.
    state->board().clear_job();
    if (const std::size_t dropped = share_receiver.drain(); dropped > 0) {
      out->line(miner::dropped_shares_line(dropped));
    }
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::exception& error) {
    fatal(error.what());
  } catch (...) {
    fatal("unknown error");
  }
}
