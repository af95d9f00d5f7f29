#pragma once
// `CpuPlan`: the CPU's part in mining, fixed at start-up: its mining and stand-by threads, and
// the two questions asked of it without waiting: why it cannot mine an algorithm, and whether
// its reference hash works right now.
//
// Threads: read-only after construction; the two functions handed in must allow calls from any
// thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "shared/algo.hpp"

namespace shared {

class CpuPlan {
 public:
  using Unavailable = std::function<std::optional<std::string>(Algo)>;
  using ReferenceReady = std::function<bool(Algo)>;

  // An empty `unavailable` means always able, an empty `reference_ready` never ready.
  CpuPlan(std::size_t mining_threads, std::size_t standby_threads, Unavailable unavailable,
          ReferenceReady reference_ready);

  [[nodiscard]] std::size_t mining_threads() const noexcept { return mining_threads_; }
  [[nodiscard]] std::size_t standby_threads() const noexcept { return standby_threads_; }

  // Why the CPU cannot mine `algo` now; nothing when it can. A table build still running
  // counts as able.
  [[nodiscard]] std::optional<std::string> cpu_unavailable(Algo algo) const;

  // Whether the CPU can check hits of `algo` right now: unlike `cpu_unavailable`, tables still
  // being built count as not ready.
  [[nodiscard]] bool cpu_reference_ready(Algo algo) const;

  // The CPU mines `algo`, given whether some GPU mines it: KYVHash, the CPU able to hash it,
  // and mining threads, or stand-by threads while no GPU mines it.
  [[nodiscard]] bool cpu_mines(Algo algo, bool gpu_mines) const;

 private:
  std::size_t mining_threads_;
  std::size_t standby_threads_;
  Unavailable unavailable_;
  ReferenceReady reference_ready_;
};

}  // namespace shared
