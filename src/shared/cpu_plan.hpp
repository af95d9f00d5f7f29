#pragma once
// `CpuPlan`: the CPU's part in mining, fixed at start-up: its mining and stand-by threads, and
// the two questions asked of it without waiting: whether it can mine an algorithm (and why not),
// and whether its reference hash works right now.
//
// Threads: read-only after construction; the two functions handed in must allow calls from any
// thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shared/algo.hpp"

namespace shared {

class CpuPlan {
 public:
  using CanMine = std::function<std::expected<void, std::string>(Algo)>;
  using ReferenceReady = std::function<bool(Algo)>;

  // An empty `can_mine` means always able, an empty `reference_ready` never ready.
  CpuPlan(std::size_t mining_threads, std::size_t standby_threads, CanMine can_mine,
          ReferenceReady reference_ready);

  [[nodiscard]] std::size_t mining_threads() const noexcept { return mining_threads_; }
  [[nodiscard]] std::size_t standby_threads() const noexcept { return standby_threads_; }

  // Whether the CPU can mine `algo` now; the error says why not. A table build still running
  // counts as able.
  [[nodiscard]] std::expected<void, std::string> cpu_can_mine(Algo algo) const;

  // Whether the CPU can check hits of `algo` right now: unlike `cpu_can_mine`, tables still
  // being built count as not ready.
  [[nodiscard]] bool cpu_reference_ready(Algo algo) const;

  // The CPU mines `algo`, given whether some GPU mines it: KYVHash, the CPU able to hash it,
  // and mining threads, or stand-by threads while no GPU mines it.
  [[nodiscard]] bool cpu_mines(Algo algo, bool gpu_mines) const;

 private:
  std::size_t mining_threads_;
  std::size_t standby_threads_;
  CanMine can_mine_;
  ReferenceReady reference_ready_;
};

}  // namespace shared
