#include "main/startup.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "backend/discovery.hpp"
#include "gpu_worker/gpu_worker.hpp"
#include "kyvhash/lib.hpp"
#include "main/version.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/intensity.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"
#include "shared/shared.hpp"
#include "stats/stats.hpp"
#include "stratum/stratum.hpp"
#include "text/ascii_case.hpp"
#include "tuning/tuning.hpp"
#include "watchdog/watchdog.hpp"
#include "worker/cpu_worker.hpp"

namespace miner {

namespace {

void start_or_die(std::string name, std::function<void()> body, std::string_view failure) {
  if (auto started = platform::start_thread(std::move(name), std::move(body)); !started) {
    fatal(std::string(failure) + ": " + started.error());
  }
}

watchdog::SharedParts watchdog_parts(shared::Shared& state) {
  return {state.board(), state.gpus(), state.cpu(), state.clock(), state.output()};
}

// Body of "kyvhash-init": builds and self-tests the tables once and reports the outcome.
void run_table_init(shared::Output& out, bool fast) {
  const auto begun = std::chrono::steady_clock::now();
  const kyvhash::Outcome outcome = kyvhash::initialize();
  if (outcome) {
    out.line(
        tables_ready_line(fast, kyvhash::table_bytes(), std::chrono::steady_clock::now() - begun));
    return;
  }
  const std::string message = tables_failed_message(outcome.error().text());
  out.error("kyv-miner: " + message);
  out.event(ipc::Event::Status{ipc::PoolState::error, message});
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::vector<EnvCopy> plan_env_copies(
    const std::vector<platform::EnvEntry>& snapshot,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::vector<EnvCopy> copies;
  for (const std::string_view name : ENV_FALLBACK_NAMES) {
    const std::string exact(name);
    if (lookup(exact)) {
      continue;
    }
    const auto match = std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& entry) {
      return text::equal_ignoring_ascii_case(entry.name, name);
    });
    if (match != snapshot.end()) {
      copies.push_back({exact, match->value});
    }
  }
  return copies;
}

std::expected<void, std::string> copy_env_case_insensitive() {
  const auto copies = plan_env_copies(platform::environment_snapshot(), platform::get_env);
  for (const auto& copy : copies) {
    if (auto set = platform::set_env(copy.name, copy.value); !set) {
      return set;
    }
  }
  return {};
}

std::expected<std::string, std::string> resolve_user(const Args& args) {
  if (args.user) {
    return *args.user;
  }
  if (args.wallet) {
    if (args.rig && !args.rig->empty()) {
      return *args.wallet + "." + *args.rig;
    }
    return *args.wallet;
  }
  return std::unexpected(std::string(MISSING_USER_MESSAGE));
}

std::string resolve_pool(const Args& args) {
  if (args.pool) {
    return *args.pool;
  }
  const std::uint16_t port = args.mode == Mode::solo ? SOLO_PORT : PPLNS_PORT;
  return std::string(DEFAULT_POOL_HOST) + ":" + std::to_string(port);
}

NoGpuOutcome on_no_gpu(BackendKind backend, bool require_gpu) {
  switch (backend) {
    case BackendKind::auto_:
      if (require_gpu) {
        return {1,
                {"kyv-miner: no GPU found, and --require-gpu is set.",
                 "  On a container host this usually means the NVIDIA runtime",
                 "  is not in use, so no device ever reached the container."},
                {}};
      }
      return {0, {}, "[gpu] no GPU found - mining on CPU"};
    case BackendKind::cuda:
      return {1, {"kyv-miner: no CUDA device found"}, {}};
    case BackendKind::opencl:
      return {1, {"kyv-miner: no OpenCL GPU found"}, {}};
    case BackendKind::cpu:
      break;
  }
  return {};
}

ThreadPlan plan_threads(std::size_t cores, std::size_t gpu_count, BackendKind backend,
                        std::optional<std::size_t> threads) {
  ThreadPlan plan;
  plan.gpu_count = gpu_count;
  plan.gpus_in_use = gpu_count > 0;
  if (!plan.gpus_in_use) {
    plan.mining_threads = threads.value_or(0) > 0 ? *threads : cores;
  } else if (threads && *threads > 0) {
    plan.mining_threads = *threads;
  } else if (threads) {
    const std::size_t left = cores > gpu_count + 1 ? cores - gpu_count - 1 : 0;
    plan.mining_threads = std::max<std::size_t>(1, left);
  } else if (backend == BackendKind::auto_) {
    plan.standby_threads = cores;
  }
  return plan;
}

std::vector<std::string> startup_lines(const ThreadPlan& plan,
                                       const std::vector<std::string>& gpu_names) {
  std::vector<std::string> lines;
  lines.push_back("kyv-miner " + std::string(VERSION) + " - " + std::to_string(plan.gpu_count) +
                  " GPU(s), " + std::to_string(plan.mining_threads) + " CPU thread(s)");
  for (const auto& name : gpu_names) {
    lines.push_back("[gpu] found: " + name);
  }
  if (plan.standby_threads > 0) {
    lines.push_back("[cpu] " + std::to_string(plan.standby_threads) +
                    " thread(s) standing by, to mine KYVHash should a GPU's kernel fail");
  }
  return lines;
}

ipc::Event::Startup startup_event(const ThreadPlan& plan,
                                  const std::vector<std::string>& gpu_names) {
  return {.version = std::string(VERSION),
          .backend = plan.gpus_in_use ? "gpu" : "cpu",
          .gpus = gpu_names,
          .cpu_threads = plan.mining_threads,
          .cpu_fallback_threads = plan.standby_threads};
}

std::vector<std::string> intensity_lines(std::uint32_t intensity, std::size_t gpu_count) {
  std::vector<std::string> lines;
  if (intensity < 100) {
    lines.push_back("[miner] intensity " + std::to_string(intensity) + "%");
    if (gpu_count > 0) {
      lines.push_back("[gpu] 1 kernel launch(es) queued per GPU");
    }
  }
  return lines;
}

std::optional<double> suggested_difficulty(std::uint32_t intensity, std::size_t cuda_cards) {
  if (cuda_cards == 0) {
    return std::nullopt;
  }
  return static_cast<double>(shared::clamp_intensity(intensity)) *
         (static_cast<double>(cuda_cards) * 0.0001) / 100.0;
}

std::string probe_line(const std::vector<std::string>& gpu_names, std::uint64_t cores,
                       std::string_view cpu_path) {
  std::string list = "[";
  for (std::size_t i = 0; i < gpu_names.size(); ++i) {
    if (i > 0) {
      list += ", ";
    }
    ipc::append_string(list, gpu_names[i]);
  }
  list += "]";
  return "GPUs: " + list + ", CPU cores: " + std::to_string(cores) +
         ", CPU path: " + std::string(cpu_path);
}

std::string tables_ready_line(bool fast, std::uint64_t table_bytes,
                              std::chrono::nanoseconds elapsed) {
  const double mib = static_cast<double>(table_bytes) / 1048576.0;
  const double secs = static_cast<double>(elapsed.count()) / 1e9;
  return "[cpu] KYVHash tables ready and self-tested (" + std::string(fast ? "fast" : "compact") +
         ", " + fixed(mib, 0) + " MiB) in " + fixed(secs, 1) + " s";
}

std::string tables_failed_message(std::string_view error) {
  return "KYVHash: NOT mining - " + std::string(error);
}

std::uint64_t Backoff::next_wait(std::optional<Instant> authorized_at, Instant now) {
  if (authorized_at && now - *authorized_at >= BACKOFF_RESET_AFTER) {
    delay_ = 1;
  }
  const std::uint64_t wait = delay_;
  delay_ = std::min(2 * wait, BACKOFF_MAX_SECS);
  return wait;
}

std::string connection_error_line(std::string_view error, std::uint64_t wait) {
  return "[pool] connection error: " + std::string(error) + " - reconnecting in " +
         std::to_string(wait) + "s";
}

std::string reconnect_message(std::uint64_t wait) {
  return "connection lost, retrying in " + std::to_string(wait) + "s";
}

std::string dropped_shares_line(std::size_t count) {
  return "[pool] dropped " + std::to_string(count) +
         " queued share(s) from the previous connection";
}

// --- the steps -----------------------------------------------------------------------------

void fatal(std::string_view what) {
  shared::process_output(false)->error("kyv-miner: " + std::string(what));
  platform::exit_process(EXIT_FATAL);
}

void prepare_process() {
  platform::prepare_process();
  platform::install_crash_filter();
  platform::restrict_library_search_path();
  if (auto copied = copy_env_case_insensitive(); !copied) {
    fatal(copied.error());
  }
}

void answer_probe(const std::shared_ptr<shared::Output>& out, std::size_t cores) {
  std::vector<std::string> gpus;
  for (const auto kind : {BackendKind::cuda, BackendKind::opencl}) {
    for (const auto& device : backend::detect_gpus(kind, std::nullopt, out)) {
      gpus.push_back(device.label());
    }
  }
  const std::string_view cpu_path = kyvhash::product_path();
  if (out->json()) {
    out->event(ipc::Event::Probe{gpus, cores, std::string(cpu_path)});
  } else {
    out->line(probe_line(gpus, cores, cpu_path));
  }
  platform::exit_process(0);
}

Account resolve_account(const Args& args, shared::Output& out) {
  auto user = resolve_user(args);
  if (!user) {
    out.error(user.error());
    platform::exit_process(EXIT_USAGE);
  }
  return {std::move(*user), resolve_pool(args)};
}

Cards find_cards(const Args& args, const std::shared_ptr<shared::Output>& out) {
  Cards cards;
  if (args.backend != BackendKind::cpu) {
    cards.devices = backend::detect_gpus(args.backend, args.gpu_id, out);
    if (cards.devices.empty()) {
      const auto outcome = on_no_gpu(args.backend, args.require_gpu);
      for (const auto& line : outcome.stderr_lines) {
        out->error(line);
      }
      if (outcome.exit_status != 0) {
        platform::exit_process(outcome.exit_status);
      }
      out->line(outcome.stdout_line);
    }
  }
  for (const auto& device : cards.devices) {
    cards.names.push_back(device.label());
  }
  cards.cuda = static_cast<std::size_t>(
      std::count_if(cards.devices.begin(), cards.devices.end(),
                    [](const backend::GpuDevice& d) { return d.is_cuda(); }));
  return cards;
}

void announce_startup(shared::Output& out, const ThreadPlan& plan,
                      const std::vector<std::string>& gpu_names) {
  for (const auto& line : startup_lines(plan, gpu_names)) {
    out.line(line);
  }
  out.event(startup_event(plan, gpu_names));
}

void start_table_init(const std::shared_ptr<shared::Output>& out, const ThreadPlan& plan) {
  const bool fast = !plan.gpus_in_use;
  kyvhash::configure(fast);
  start_or_die(
      "kyvhash-init", [out, fast] { run_table_init(*out, fast); },
      "could not start the KYVHash table thread");
}

MiningState build_shared_state(const Args& args, const ThreadPlan& plan,
                               std::shared_ptr<shared::Output> out) {
  auto [share_sender, share_receiver] = shared::make_share_queue(shared::SHARE_QUEUE_CAPACITY);
  shared::SharedConfig config;
  config.gpu_count = plan.gpu_count;
  config.mining_threads = plan.mining_threads;
  config.standby_threads = plan.standby_threads;
  config.gpu_planned[shared::ALGO_KYVHASH] = plan.gpus_in_use;
  config.intensity = shared::clamp_intensity(args.intensity);
  config.cpu_can_mine = [](shared::Algo algo) { return worker::cpu_can_mine(algo, false); };
  config.default_window = tuning::WindowCode{16};
  MiningState state{std::make_shared<shared::Shared>(std::move(share_sender), config, out),
                    std::move(share_receiver)};
  for (const auto& line : intensity_lines(args.intensity, plan.gpu_count)) {
    out->line(line);
  }
  return state;
}

void start_cpu_workers(const std::shared_ptr<shared::Shared>& shared, const ThreadPlan& plan) {
  const std::uint64_t stride = plan.stride();
  const bool standby = plan.standby_threads > 0;
  for (std::size_t j = 0; j < plan.cpu_workers(); ++j) {
    start_or_die(
        "worker-" + std::to_string(j),
        [shared, j, stride, standby] {
          worker::run_cpu_worker({shared->board(), shared->gpus(), shared->shares(),
                                  shared->counters(), shared->output(), shared->plan().intensity},
                                 j, stride, standby);
        },
        "could not start a worker thread");
  }
}

void start_gpu_workers(const std::shared_ptr<shared::Shared>& shared, const ThreadPlan& plan,
                       std::vector<backend::GpuDevice> devices) {
  shared->gpus().set_workers_alive(static_cast<std::uint32_t>(plan.gpu_count));
  const std::uint64_t stride = plan.stride();
  const auto tuning_file = std::make_shared<tuning::TuningFile>(tuning::file());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::uint64_t first = plan.cpu_workers() + i;
    start_or_die(
        "gpu-" + std::to_string(i),
        [shared, device = std::move(devices[i]), i, first, stride, tuning_file] {
          gpu_worker::run_gpu_worker(
              {shared->board(), shared->gpus(), shared->announcer(), shared->shares(),
               shared->counters(), shared->cpu(), shared->clock(), shared->shared_output(),
               shared->plan().intensity, shared->plan().default_window, tuning_file},
              device, i, first, stride,
              [] { return worker::cpu_can_mine(shared::ALGO_KYVHASH, true); });
        },
        "could not start a GPU thread");
  }
}

void start_monitors(const std::shared_ptr<shared::Shared>& shared, const ThreadPlan& plan,
                    const Args& args, const Cards& cards) {
  const std::uint64_t interval = args.stats_interval;
  const bool telemetry = cards.cuda > 0;
  start_or_die(
      "",
      [shared, interval, telemetry] {
        stats::run_reporter({shared->counters(), shared->best(), shared->output()}, interval,
                            telemetry);
      },
      "could not start the statistics thread");
  if (plan.gpus_in_use) {
    start_or_die(
        "", [shared] { watchdog::run_idle_watchdog(watchdog_parts(*shared)); },
        "could not start the idle watchdog");
    start_or_die(
        "",
        [names = cards.names, shared] {
          watchdog::run_stall_watchdog(names, watchdog_parts(*shared));
        },
        "could not start the stall watchdog");
  }
}

stratum::SessionConfig session_config(const Args& args, const Account& account,
                                      const Cards& cards) {
  return {suggested_difficulty(args.intensity, cards.cuda), account.pool, account.user,
          args.password, std::string(USER_AGENT)};
}

void mine_forever(MiningState& state, const stratum::SessionConfig& config, shared::Output& out) {
  Backoff backoff;
  for (;;) {
    std::optional<stratum::Instant> authorized_at;
    shared::Shared& shared = *state.shared;
    const std::string error = stratum::session({shared.board(), shared.counters(), shared.output()},
                                               state.shares, config, authorized_at);
    const std::uint64_t wait = backoff.next_wait(authorized_at, std::chrono::steady_clock::now());
    out.error(connection_error_line(error, wait));
    out.event(ipc::Event::Status{ipc::PoolState::connecting, reconnect_message(wait)});
    state.shared->board().clear_job();
    if (const std::size_t dropped = state.shares.drain(); dropped > 0) {
      out.line(dropped_shares_line(dropped));
    }
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

}  // namespace miner
