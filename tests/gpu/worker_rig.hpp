#pragma once
// A GPU worker over the scripted device, driven one job-loop turn at a time on the test thread.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "gpu_worker/gpu_worker.hpp"
#include "scripted_backend.hpp"
#include "shared/job_board.hpp"
#include "support/job.hpp"
#include "tuning/tuning.hpp"

namespace testing_support {

struct WorkerRig : GpuRig {
  explicit WorkerRig(shared::SharedConfig config = {}, bool json = false, bool rig_clock = false)
      : GpuRig(std::move(config), json, rig_clock) {}

  // The worker; its fake reference hash makes exactly the nonces of `share_nonces` shares.
  // `resume`: where the search picks up.
  std::unique_ptr<gpu_worker::detail::Worker> make(
      std::uint64_t first = 0, std::uint64_t stride = 1, std::uint64_t gpu = 0,
      std::optional<gpu_worker::detail::ResumePoint> resume = std::nullopt) {
    gpu_worker::detail::WorkerHooks hooks;
    hooks.open = [script = script](const backend::GpuDevice&)
        -> std::expected<gpu_worker::detail::BackendPtr, std::string> {
      const std::size_t n = script->opens++;
      if (script->open_fault) {
        if (auto refusal = script->open_fault(n)) {
          return std::unexpected(*refusal);
        }
      }
      return std::make_unique<ScriptedBackend>(script);
    };
    hooks.reference = [this](const consensus::Header& header) {
      const std::uint32_t nonce = static_cast<std::uint32_t>(header[76]) |
                                  static_cast<std::uint32_t>(header[77]) << 8 |
                                  static_cast<std::uint32_t>(header[78]) << 16 |
                                  static_cast<std::uint32_t>(header[79]) << 24;
      hashed.push_back(nonce);
      consensus::Hash hash;
      hash.fill(0xff);
      if (share_nonces.contains(nonce)) {
        hash.fill(0);
        hash[0] = 1;
      }
      return hash;
    };
    hooks.cpu_can_check = [this]() -> std::expected<void, std::string> {
      if (on_cpu_wait) {
        on_cpu_wait();
      }
      if (cpu_reason) {
        return std::unexpected(*cpu_reason);
      }
      return {};
    };
    hooks.now = [this] { return clock.now; };
    hooks.sleep = [this](std::chrono::steady_clock::duration d) { clock.sleep(d); };
    hooks.tune.driver_version = [] { return std::optional<std::string>("555.55"); };
    return std::make_unique<gpu_worker::detail::Worker>(
        parts(), backend::GpuDevice::Cuda{"Card", 0}, gpu, first, stride, std::move(hooks),
        std::move(resume));
  }

  // The parts of the record a worker is handed.
  gpu_worker::SharedParts parts() const {
    return {state->board(),
            state->gpus(),
            state->announcer(),
            state->shares(),
            state->counters(),
            state->cpu(),
            state->clock(),
            state->shared_output(),
            state->plan().intensity,
            state->plan().default_window,
            std::make_shared<tuning::TuningFile>(tuning_path)};
  }

  // Publishes `job` again after the n-th collect (from 0), which ends the run: the launch
  // already queued is still collected.
  void stale_after(std::size_t n, const shared::MinerJob& job) {
    script->after_collect = [this, n, job](std::size_t i) {
      if (i == n) {
        state->board().publish_job(job);
      }
    };
  }

  // The extranonce2 value whose header a launch carries, among the first `count` of `job`.
  std::map<std::array<std::uint8_t, 76>, std::uint64_t> headers_of(const shared::MinerJob& job,
                                                                   std::uint64_t count) const {
    std::map<std::array<std::uint8_t, 76>, std::uint64_t> found;
    for (std::uint64_t v = 0; v < count; ++v) {
      const consensus::Header h =
          shared::build_header(job, shared::extranonce2_bytes(v, job.extranonce2_size));
      std::array<std::uint8_t, 76> prefix;
      std::copy(h.begin(), h.begin() + 76, prefix.begin());
      found[prefix] = v;
    }
    return found;
  }

  std::set<std::uint32_t> share_nonces;
  std::vector<std::uint32_t> hashed;
  std::optional<std::string> cpu_reason;
  std::function<void()> on_cpu_wait;  // the worker's wait for the CPU tables, before it answers
  std::optional<std::filesystem::path> tuning_path;
};

}  // namespace testing_support
