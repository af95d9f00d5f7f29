#include "shared/gpu_capability.hpp"

#include "shared/shared.hpp"

namespace shared {

GpuCapability::GpuCapability(std::shared_ptr<Shared> shared, std::uint64_t gpu)
    : shared_(std::move(shared)), gpu_(gpu) {}

GpuCapability::~GpuCapability() {
  for (Algo algo = 0; algo < ALGO_COUNT; ++algo) {
    if (held_[algo]) {
      clear(algo);
    }
  }
}

void GpuCapability::publish(const std::function<bool(Algo)>& has_kernel) {
  const bool able = has_kernel(ALGO_KYVHASH) && shared_->cpu_reference_ready(ALGO_KYVHASH);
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
  if (gpu_ < shared_->gpu_caps.size()) {
    // The ready time first: a reader that sees the bit sees the new time.
    shared_->gpu_ready_at_us[gpu_].store(shared_->now_us());
    shared_->gpu_caps[gpu_].fetch_or(1u << algo);
  }
  shared_->capable_gpus[algo].fetch_add(1);
  shared_->capability_changed(algo);
}

void GpuCapability::clear(Algo algo) {
  held_[algo] = false;
  if (gpu_ < shared_->gpu_caps.size()) {
    shared_->gpu_caps[gpu_].fetch_and(~(1u << algo));
  }
  shared_->capable_gpus[algo].fetch_sub(1);
  shared_->capability_changed(algo);
}

}  // namespace shared
