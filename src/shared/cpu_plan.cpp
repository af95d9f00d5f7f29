#include "shared/cpu_plan.hpp"

#include <utility>

namespace shared {

CpuPlan::CpuPlan(std::size_t mining_threads, std::size_t standby_threads, CanMine can_mine,
                 ReferenceReady reference_ready)
    : mining_threads_(mining_threads),
      standby_threads_(standby_threads),
      can_mine_(std::move(can_mine)),
      reference_ready_(std::move(reference_ready)) {}

std::expected<void, std::string> CpuPlan::cpu_can_mine(Algo algo) const {
  if (!can_mine_) {
    return {};
  }
  return can_mine_(algo);
}

bool CpuPlan::cpu_reference_ready(Algo algo) const {
  return reference_ready_ && reference_ready_(algo);
}

bool CpuPlan::cpu_mines(Algo algo, bool gpu_mines) const {
  if (algo != ALGO_KYVHASH || !cpu_can_mine(algo)) {
    return false;
  }
  return mining_threads_ > 0 || (standby_threads_ > 0 && !gpu_mines);
}

}  // namespace shared
