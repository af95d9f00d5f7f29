#include "shared/gpu_capability.hpp"

#include "shared/clock.hpp"
#include "shared/cpu_plan.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"

namespace shared {

GpuCapability::GpuCapability(GpuSlots& gpus, JobBoard& board, const MinerClock& clock,
                             const CpuPlan& cpu, std::uint64_t gpu)
    : gpus_(gpus), board_(board), clock_(clock), cpu_(cpu), gpu_(gpu) {}

GpuCapability::~GpuCapability() {
  for (const Algo algo : ALGOS) {
    if (held_[algo]) {
      clear(algo);
    }
  }
}

void GpuCapability::publish(const std::function<bool(Algo)>& has_kernel) {
  const bool able = has_kernel(ALGO_KYVHASH) && cpu_.cpu_reference_ready(ALGO_KYVHASH);
  if (able == held_[ALGO_KYVHASH]) {
    return;
  }
  if (able) {
    set(ALGO_KYVHASH);
  } else {
    clear(ALGO_KYVHASH);
  }
}

void GpuCapability::advertise() {
  if (!held_[ALGO_KYVHASH]) {
    set(ALGO_KYVHASH);
  }
}

void GpuCapability::withdraw() {
  if (held_[ALGO_KYVHASH]) {
    clear(ALGO_KYVHASH);
  }
}

void GpuCapability::set(Algo algo) {
  held_[algo] = true;
  gpus_.set_capable(gpu_, algo, clock_.now_us());
  board_.capability_changed(algo);
}

void GpuCapability::clear(Algo algo) {
  held_[algo] = false;
  gpus_.clear_capable(gpu_, algo);
  board_.capability_changed(algo);
}

}  // namespace shared
