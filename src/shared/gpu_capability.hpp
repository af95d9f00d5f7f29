#pragma once
// `GpuCapability`: the guard through which one GPU worker tells the shared state whether its card
// can mine KYVHash. It sets the slot's capability bit, the count of capable GPUs and the ready
// time, remembers what it set, and withdraws exactly that when it is dropped, so a worker that
// stops never leaves a capability behind. Only KYVHash is ever offered by a GPU.
//
// A GPU counts as able only while the CPU reference hash works (its tables built and verified,
// not merely being built), because every hit a card reports is hashed again on the CPU.
//
// Threads: the guard belongs to its worker thread; only that thread calls it. Its writes are
// atomic updates of the GPU slots, read by other threads without a lock; the ready time is
// stored before the bit is set. Every change calls `JobBoard::capability_changed` once.

#include <array>
#include <cstdint>
#include <functional>

#include "shared/algo.hpp"

namespace shared {

class CpuPlan;
class GpuSlots;
class JobBoard;
class MinerClock;

class GpuCapability {
 public:
  // Holds nothing yet. `gpu` is the card's slot in `gpus`; a slot beyond them changes only the
  // count of capable GPUs. `cpu` says whether the CPU reference works. The references must
  // outlive the guard.
  GpuCapability(GpuSlots& gpus, JobBoard& board, const MinerClock& clock, const CpuPlan& cpu,
                std::uint64_t gpu);
  GpuCapability(const GpuCapability&) = delete;
  GpuCapability& operator=(const GpuCapability&) = delete;
  // Withdraws every algorithm it holds.
  ~GpuCapability();

  // Brings KYVHash in line with what the card and the CPU can do now: able when `has_kernel`
  // of KYVHash is true and the CPU reference is verified. No change, no write. Called after the
  // card opened and after every reopen, with the backend's `supports` (a card whose kernel is
  // not yet prepared is not offered: it mines nothing before its self-test).
  void publish(const std::function<bool(Algo)>& has_kernel);

  // Sets KYVHash when not held (after a successful kernel preparation, which only runs once the
  // CPU reference was verified).
  void advertise();

  // Clears KYVHash when held (a failed preparation, a card about to be reopened).
  void withdraw();

  [[nodiscard]] bool holds(Algo algo) const noexcept { return algo.known() && held_[algo]; }

 private:
  void set(Algo algo);
  void clear(Algo algo);

  GpuSlots& gpus_;
  JobBoard& board_;
  const MinerClock& clock_;
  const CpuPlan& cpu_;
  std::uint64_t gpu_;
  PerAlgo<bool> held_;
};

}  // namespace shared
