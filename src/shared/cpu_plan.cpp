#include "shared/cpu_plan.hpp"

#include <utility>

namespace shared {

CpuPlan::CpuPlan(std::size_t mining_threads, std::size_t standby_threads, Unavailable unavailable,
                 ReferenceReady reference_ready)
    : mining_threads_(mining_threads),
      standby_threads_(standby_threads),
      unavailable_(std::move(unavailable)),
      reference_ready_(std::move(reference_ready)) {}

std::optional<std::string> CpuPlan::cpu_unavailable(Algo algo) const {
  if (!unavailable_) {
    return std::nullopt;
  }
  return unavailable_(algo);
}

bool CpuPlan::cpu_reference_ready(Algo algo) const {
  return reference_ready_ && reference_ready_(algo);
}

bool CpuPlan::cpu_mines(Algo algo, bool gpu_mines) const {
  if (algo != ALGO_KYVHASH || cpu_unavailable(algo)) {
    return false;
  }
  return mining_threads_ > 0 || (standby_threads_ > 0 && !gpu_mines);
}

}  // namespace shared
