#include "shared/announcer.hpp"

#include <expected>
#include <string>

#include "shared/cpu_plan.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/output.hpp"
#include "text/number.hpp"

namespace shared {

Announcer::Announcer(PerAlgo<bool> gpu_planned, const CpuPlan& cpu, const GpuSlots& gpus,
                     Output& output)
    : gpu_planned_(gpu_planned), cpu_(cpu), gpus_(gpus), output_(output) {}

void Announcer::new_height(std::uint32_t height, double difficulty) const {
  output_.event(ipc::Event::NewBlockHeight{height, difficulty});
  if (!output_.json()) {
    const std::string shown = (difficulty == 0.0 || difficulty >= 0.1)
                                  ? text::format_fixed(difficulty, 3)
                                  : text::format_scientific(difficulty, 2);
    output_.line("[pool] now working on block #" + std::to_string(height) + ", difficulty " +
                 shown);
  }
}

void Announcer::announce(Algo algo) const {
  const std::string name(algo_name(algo));
  const bool planned = algo.known() && gpu_planned_[algo];
  const bool waiting_gpus = gpus_.gpus_settled() < gpus_.size();
  // A card still getting ready is not mining yet, and it has not failed either.
  const bool preparing_gpus = gpus_.gpus_preparing() > 0;
  const std::size_t mining_threads = cpu_.mining_threads();
  const std::size_t standby_threads = cpu_.standby_threads();
  const std::size_t cpu_threads = mining_threads + standby_threads;

  const std::expected<void, std::string> can_mine = cpu_.cpu_can_mine(algo);
  const bool cpu_ok = algo == ALGO_KYVHASH && can_mine.has_value();
  auto cpu_mines = [&](bool gm) {
    return cpu_ok && (mining_threads > 0 || (standby_threads > 0 && !gm));
  };

  const bool gm = gpus_.gpu_mines(algo);
  const bool cm = cpu_mines(gm);

  std::string text;
  ipc::PoolState state = ipc::PoolState::mining;
  if (!gm && planned && (waiting_gpus || preparing_gpus) && cpu_ok && cpu_threads > 0) {
    text = name + ": mining on CPU until the GPU is ready";
  } else if (!gm && planned && waiting_gpus) {
    text = name + ": waiting for the GPU to start";
    state = ipc::PoolState::preparing;
  } else if (!gm && planned && preparing_gpus) {
    text = name + ": waiting for the GPU - its kernel is still loading";
    state = ipc::PoolState::preparing;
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
    state = ipc::PoolState::error;
  } else {
    text = name + ": NOT mining - " + (can_mine ? std::string() : can_mine.error());
    state = ipc::PoolState::error;
  }

  if (state == ipc::PoolState::error) {
    output_.error("[miner] " + text);
  } else if (!output_.json()) {
    output_.line("[miner] " + text);
  }

  const bool gm_now = gpus_.gpu_mines(algo);
  const bool cm_now = cpu_mines(gm_now);
  const char* devices = gm_now && cm_now ? "gpu+cpu" : gm_now ? "gpu" : cm_now ? "cpu" : "none";
  output_.event(ipc::Event::Pow{name, devices});
  output_.event(ipc::Event::Status{state, text});
}

}  // namespace shared
