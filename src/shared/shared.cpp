#include "shared/shared.hpp"

#include <algorithm>
#include <string>

#include "consensus/consensus.hpp"
#include "kyvhash/lib.hpp"
#include "shared/output.hpp"
#include "stats/stats.hpp"
#include "worker/cpu_worker.hpp"

namespace shared {

namespace {

class ProcessOutput final : public Output {
 public:
  void line(std::string_view text) override { ipc::print(text); }
  void error(std::string_view text) override { ipc::print_err(text); }
  void event(const ipc::Event& e) override { ipc::emit(e); }
  bool json() const override { return ipc::JSON_MODE.load(std::memory_order_relaxed); }
};

template <typename T>
std::vector<std::atomic<T>> zeroed(std::size_t n) {
  std::vector<std::atomic<T>> v(n);
  for (auto& a : v) {
    a.store(0, std::memory_order_relaxed);
  }
  return v;
}

std::uint32_t clamp_intensity(std::uint32_t value) noexcept {
  if (value < 1) {
    return 1;
  }
  return value > 100 ? 100 : value;
}

}  // namespace

std::shared_ptr<Output> default_output() {
  return std::make_shared<ProcessOutput>();
}

Shared::Shared(ShareSender share_sender, SharedConfig config, std::shared_ptr<Output> output)
    : started(Clock::now()),
      gpu_count(config.gpu_count),
      mining_threads(config.mining_threads),
      standby_threads(config.standby_threads),
      gpu_planned(config.gpu_planned),
      intensity(clamp_intensity(config.intensity)),
      default_window(config.default_window),
      gpu_caps(zeroed<std::uint32_t>(config.gpu_count)),
      gpu_ready_at_us(zeroed<std::uint64_t>(config.gpu_count)),
      gpu_stalled_since_us(zeroed<std::uint64_t>(config.gpu_count)),
      gpu_last_launch_done_us(zeroed<std::uint64_t>(config.gpu_count)),
      output_(output ? std::move(output) : default_output()),
      cpu_unavailable_(std::move(config.cpu_unavailable)),
      cpu_reference_ready_(std::move(config.cpu_reference_ready)),
      share_sender_(std::move(share_sender)) {
  if (!cpu_unavailable_) {
    cpu_unavailable_ = [](Algo algo) { return worker::cpu_unavailable(algo, false); };
  }
  if (!cpu_reference_ready_) {
    cpu_reference_ready_ = [](Algo algo) {
      if (algo != ALGO_KYVHASH) {
        return false;
      }
      const std::optional<kyvhash::Outcome> outcome = kyvhash::status();
      return outcome.has_value() && outcome->has_value();
    };
  }
}

Shared::~Shared() = default;

std::uint64_t Shared::to_us(Clock::time_point t) const noexcept {
  if (t <= started) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t - started).count());
}

std::uint64_t Shared::now_us() const noexcept {
  return to_us(Clock::now());
}

std::uint64_t Shared::begin_session() noexcept {
  return next_session_.fetch_add(1, std::memory_order_relaxed);
}

void Shared::publish_job(MinerJob job) {
  last_nbits.store(job.nbits);
  if (job.height) {
    const std::uint32_t height = *job.height;
    const std::uint32_t previous = last_height.exchange(height);
    if (previous != height) {
      const double difficulty = consensus::difficulty_of_bits(job.nbits);
      output_->event(ipc::Event::NewBlockHeight{height, difficulty});
      if (!output_->json()) {
        const std::string shown = (difficulty == 0.0 || difficulty >= 0.1)
                                      ? stats::format_fixed(difficulty, 3)
                                      : stats::format_scientific(difficulty, 2);
        output_->line("[pool] now working on block #" + std::to_string(height) + ", difficulty " +
                      shown);
      }
    }
  }

  const Algo algo = job.algo;
  bool changed = false;
  {
    std::lock_guard lock(best_mutex_);
    if (best_.current_algo != algo) {
      if (best_.current_algo != ALGO_NONE) {
        best_.best_share.reset();
      }
      best_.current_algo = algo;
      changed = true;
    }
  }
  if (changed) {
    announce(algo);
  }

  {
    std::lock_guard lock(job_mutex_);
    if (!job_) {
      job_started_us.store(now_us());
    }
    job_ = std::move(job);
    job_generation.fetch_add(1);
  }
  job_cv_.notify_all();
}

void Shared::clear_job() {
  {
    std::lock_guard lock(job_mutex_);
    job_.reset();
  }
  job_generation.fetch_add(1);
}

Algo Shared::current_algo() const {
  std::lock_guard lock(best_mutex_);
  return best_.current_algo;
}

void Shared::record_share(Algo algo, double difficulty, std::uint32_t nbits, bool is_block) {
  std::lock_guard lock(best_mutex_);
  if (best_.current_algo != ALGO_NONE && best_.current_algo != algo) {
    return;
  }
  if (is_block) {
    blocks_found.fetch_add(1);
  }
  const bool better =
      best_.best_share ? difficulty > best_.best_share->difficulty : difficulty > 0.0;
  if (better) {
    best_.best_share = BestShare{difficulty, consensus::difficulty_of_bits(nbits), Clock::now()};
  }
}

std::optional<BestShare> Shared::best_share() const {
  std::lock_guard lock(best_mutex_);
  return best_.best_share;
}

std::pair<std::uint64_t, MinerJob> Shared::wait_for_job() {
  std::unique_lock lock(job_mutex_);
  job_cv_.wait(lock, [&] { return job_.has_value(); });
  return {job_generation.load(), job_->clone()};
}

std::pair<std::uint64_t, MinerJob> Shared::wait_for_job_after(std::uint64_t generation) {
  std::unique_lock lock(job_mutex_);
  job_cv_.wait(lock, [&] { return job_.has_value() && job_generation.load() != generation; });
  return {job_generation.load(), job_->clone()};
}

void Shared::capability_changed(Algo algo) {
  if (algo != current_algo()) {
    return;
  }
  announce(algo);
  {
    std::lock_guard lock(job_mutex_);
    if (!job_) {
      return;
    }
    job_generation.fetch_add(1);
  }
  job_cv_.notify_all();
}

void Shared::submit(FoundShare share) {
  if (share_sender_.try_send(share)) {
    return;
  }
  if (shares_dropped.fetch_add(1) == 0) {
    output_->error(
        "[miner] submit queue full - dropping shares. The pool difficulty is too low for this "
        "hashrate; it should retarget shortly.");
  }
}

bool Shared::has_job() const {
  std::lock_guard lock(job_mutex_);
  return job_.has_value();
}

std::optional<std::string> Shared::cpu_unavailable(Algo algo) const {
  return cpu_unavailable_(algo);
}

bool Shared::cpu_reference_ready(Algo algo) const {
  return cpu_reference_ready_(algo);
}

bool Shared::gpu_mines(Algo algo) const noexcept {
  if (algo >= ALGO_COUNT) {
    return false;
  }
  const std::uint32_t bit = 1u << algo;
  const std::size_t n = std::min(gpu_caps.size(), gpu_stalled_since_us.size());
  std::uint32_t stalled = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (gpu_stalled_since_us[i].load() != 0 && (gpu_caps[i].load() & bit) != 0) {
      ++stalled;
    }
  }
  return capable_gpus[algo].load() > stalled;
}

void Shared::announce(Algo algo) {
  const std::string name(algo_name(algo));
  const bool planned = algo < ALGO_COUNT && gpu_planned[algo];
  const bool waiting_gpus = gpus_settled.load() < gpu_count;
  const std::size_t cpu_threads = mining_threads + standby_threads;

  const std::optional<std::string> reason = cpu_unavailable_(algo);
  const bool cpu_ok = algo == ALGO_KYVHASH && !reason;
  auto cpu_mines = [&](bool gm) {
    return cpu_ok && (mining_threads > 0 || (standby_threads > 0 && !gm));
  };

  const bool gm = gpu_mines(algo);
  const bool cm = cpu_mines(gm);

  std::string text;
  bool is_error = false;
  if (!gm && planned && waiting_gpus && cpu_ok && cpu_threads > 0) {
    text = name + ": mining on CPU until the GPU is ready";
  } else if (!gm && planned && waiting_gpus) {
    text = name + ": waiting for the GPU to start";
  } else if (gm && cm) {
    text = name + ": mining on GPU and CPU";
  } else if (gm) {
    text = name + ": mining on GPU";
  } else if (cm && planned) {
    text = name + ": mining on CPU - the GPU is not ready for it, or failed its self-test";
  } else if (cm) {
    text = name + ": mining on CPU";
  } else if (cpu_ok) {
    text = name +
           ": NOT mining - no GPU mines it and no CPU threads are running. Use --backend auto, "
           "or add --threads N";
    is_error = true;
  } else {
    text = name + ": NOT mining - " + reason.value_or("");
    is_error = true;
  }

  if (is_error) {
    output_->error("[miner] " + text);
  } else if (!output_->json()) {
    output_->line("[miner] " + text);
  }

  const bool gm_now = gpu_mines(algo);
  const bool cm_now = cpu_mines(gm_now);
  const char* devices = gm_now && cm_now ? "gpu+cpu" : gm_now ? "gpu" : cm_now ? "cpu" : "none";
  output_->event(ipc::Event::Pow{name, devices});
  output_->event(
      ipc::Event::Status{is_error ? ipc::PoolState::error : ipc::PoolState::mining, text});
}

}  // namespace shared
