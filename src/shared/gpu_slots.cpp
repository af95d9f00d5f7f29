#include "shared/gpu_slots.hpp"

namespace shared {

namespace {

template <typename T>
std::vector<std::atomic<T>> zeroed(std::size_t n) {
  std::vector<std::atomic<T>> v(n);
  for (auto& a : v) {
    a.store(0, std::memory_order_relaxed);
  }
  return v;
}

template <typename T>
T load_or_zero(const std::vector<std::atomic<T>>& values, std::size_t i) noexcept {
  return i < values.size() ? values[i].load() : T{0};
}

}  // namespace

GpuSlots::GpuSlots(std::size_t count)
    : caps_(zeroed<std::uint32_t>(count)),
      ready_at_us_(zeroed<std::uint64_t>(count)),
      stalled_since_us_(zeroed<std::uint64_t>(count)),
      last_launch_done_us_(zeroed<std::uint64_t>(count)),
      preparing_(zeroed<std::uint32_t>(count)) {
  for (auto& c : capable_) {
    c.store(0, std::memory_order_relaxed);
  }
}

void GpuSlots::set_capable(std::size_t slot, Algo algo, std::uint64_t now_us) noexcept {
  if (!algo.known()) {
    return;
  }
  if (slot < caps_.size()) {
    ready_at_us_[slot].store(now_us);
    caps_[slot].fetch_or(1u << algo.index());
  }
  capable_[algo].fetch_add(1);
}

void GpuSlots::clear_capable(std::size_t slot, Algo algo) noexcept {
  if (!algo.known()) {
    return;
  }
  if (slot < caps_.size()) {
    caps_[slot].fetch_and(~(1u << algo.index()));
  }
  capable_[algo].fetch_sub(1);
}

std::uint32_t GpuSlots::gpu_caps(std::size_t slot) const noexcept {
  return load_or_zero(caps_, slot);
}

std::uint64_t GpuSlots::gpu_ready_at_us(std::size_t slot) const noexcept {
  return load_or_zero(ready_at_us_, slot);
}

std::uint32_t GpuSlots::capable_gpus(Algo algo) const noexcept {
  return algo.known() ? capable_[algo].load() : 0;
}

void GpuSlots::launch_done(std::size_t slot, std::uint64_t now_us) noexcept {
  if (slot < last_launch_done_us_.size()) {
    last_launch_done_us_[slot].store(now_us);
  }
}

std::uint64_t GpuSlots::gpu_last_launch_done_us(std::size_t slot) const noexcept {
  return load_or_zero(last_launch_done_us_, slot);
}

void GpuSlots::mark_stalled(std::size_t slot, std::uint64_t now_us) noexcept {
  if (slot < stalled_since_us_.size()) {
    stalled_since_us_[slot].store(now_us);
  }
}

void GpuSlots::unmark_stalled(std::size_t slot) noexcept {
  if (slot < stalled_since_us_.size()) {
    stalled_since_us_[slot].store(0);
  }
}

std::uint64_t GpuSlots::gpu_stalled_since_us(std::size_t slot) const noexcept {
  return load_or_zero(stalled_since_us_, slot);
}

void GpuSlots::mark_preparing(std::size_t slot) noexcept {
  if (slot < preparing_.size()) {
    preparing_[slot].store(1);
  }
}

bool GpuSlots::unmark_preparing(std::size_t slot) noexcept {
  return slot < preparing_.size() && preparing_[slot].exchange(0) != 0;
}

std::uint32_t GpuSlots::gpus_preparing() const noexcept {
  std::uint32_t n = 0;
  for (const auto& p : preparing_) {
    n += p.load() != 0 ? 1 : 0;
  }
  return n;
}

bool GpuSlots::gpu_mines(Algo algo) const noexcept {
  if (!algo.known()) {
    return false;
  }
  const std::uint32_t bit = 1u << algo.index();
  std::uint32_t stalled = 0;
  for (std::size_t i = 0; i < caps_.size(); ++i) {
    if (stalled_since_us_[i].load() != 0 && (caps_[i].load() & bit) != 0) {
      ++stalled;
    }
  }
  return capable_[algo].load() > stalled;
}

void GpuSlots::set_workers_alive(std::uint32_t n) noexcept {
  workers_alive_.store(n);
}

void GpuSlots::worker_stopped() noexcept {
  workers_alive_.fetch_sub(1);
}

std::uint32_t GpuSlots::gpu_workers_alive() const noexcept {
  return workers_alive_.load();
}

void GpuSlots::settle() noexcept {
  settled_.fetch_add(1);
}

std::uint32_t GpuSlots::gpus_settled() const noexcept {
  return settled_.load();
}

}  // namespace shared
