#include "main/startup.hpp"

#include <algorithm>
#include <charconv>

#include "main/version.hpp"
#include "shared/intensity.hpp"

namespace miner {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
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
      return equal_ignoring_ascii_case(entry.name, name);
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
  return {std::string(VERSION), plan.gpus_in_use ? "gpu" : "cpu", gpu_names, plan.mining_threads,
          plan.standby_threads};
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

std::string probe_line(const std::vector<std::string>& gpu_names, std::uint64_t cores) {
  std::string list = "[";
  for (std::size_t i = 0; i < gpu_names.size(); ++i) {
    if (i > 0) {
      list += ", ";
    }
    ipc::append_string(list, gpu_names[i]);
  }
  list += "]";
  return "GPUs: " + list + ", CPU cores: " + std::to_string(cores);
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

}  // namespace miner
