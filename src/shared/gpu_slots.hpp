#pragma once
// `GpuSlots`: what the miner knows about each GPU, by slot (the card's place in detection
// order): which algorithms it can mine, when it became able, when its last launch finished,
// since when it counts as stalled and whether it is still getting ready; beside them how many GPUs
// can mine each algorithm, how many GPU workers are alive and how many settled their first attempt.
// From these `gpu_mines` decides whether some GPU mines an algorithm now.
//
// Writers: the capability guard (capability, ready time), the GPU worker (launch done, alive,
// settled, preparing), the stall watchdog (stall marks), start-up (alive). Every value is one
// atomic, read and written without a lock; every member may be called from any thread. A slot
// beyond the slots reads as 0 and is not written.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/algo.hpp"

namespace shared {

class GpuSlots {
 public:
  // `count` slots, every value 0.
  explicit GpuSlots(std::size_t count);

  [[nodiscard]] std::size_t size() const noexcept { return caps_.size(); }

  // The slot became able to mine `algo` at `now_us`: stores the ready time, then sets the bit
  // (a reader that sees the bit sees the new time), then counts the GPU. A slot beyond the
  // slots only counts.
  void set_capable(std::size_t slot, Algo algo, std::uint64_t now_us) noexcept;
  // The reverse of set_capable (the ready time is kept).
  void clear_capable(std::size_t slot, Algo algo) noexcept;

  // Bit (1 << algo) set while the slot can mine that algorithm.
  [[nodiscard]] std::uint32_t gpu_caps(std::size_t slot) const noexcept;
  [[nodiscard]] std::uint64_t gpu_ready_at_us(std::size_t slot) const noexcept;
  [[nodiscard]] std::uint32_t capable_gpus(Algo algo) const noexcept;

  void launch_done(std::size_t slot, std::uint64_t now_us) noexcept;
  [[nodiscard]] std::uint64_t gpu_last_launch_done_us(std::size_t slot) const noexcept;

  // Stall marks: the time the slot was marked, 0 while it is not stalled.
  void mark_stalled(std::size_t slot, std::uint64_t now_us) noexcept;
  void unmark_stalled(std::size_t slot) noexcept;
  [[nodiscard]] std::uint64_t gpu_stalled_since_us(std::size_t slot) const noexcept;

  // Preparing marks: the slot's card is open but mines nothing yet: it waits for the CPU tables,
  // loads its kernel or self-tests it. Set by its worker from the open (or reopen) until the
  // first preparation there succeeded or failed. `unmark_preparing` tells whether it was set.
  void mark_preparing(std::size_t slot) noexcept;
  bool unmark_preparing(std::size_t slot) noexcept;
  // Slots marked preparing.
  [[nodiscard]] std::uint32_t gpus_preparing() const noexcept;

  // Some GPU able to mine `algo` is not stalled.
  [[nodiscard]] bool gpu_mines(Algo algo) const noexcept;

  // GPU workers still alive: set by start-up once, lowered by each worker that gives up.
  void set_workers_alive(std::uint32_t n) noexcept;
  void worker_stopped() noexcept;
  [[nodiscard]] std::uint32_t gpu_workers_alive() const noexcept;

  // GPU workers that finished their first attempt to become able (each adds one, once).
  void settle() noexcept;
  [[nodiscard]] std::uint32_t gpus_settled() const noexcept;

 private:
  std::vector<std::atomic<std::uint32_t>> caps_;
  std::vector<std::atomic<std::uint64_t>> ready_at_us_;
  std::vector<std::atomic<std::uint64_t>> stalled_since_us_;
  std::vector<std::atomic<std::uint64_t>> last_launch_done_us_;
  std::vector<std::atomic<std::uint32_t>> preparing_;
  PerAlgo<std::atomic<std::uint32_t>> capable_;
  std::atomic<std::uint32_t> workers_alive_{0};
  std::atomic<std::uint32_t> settled_{0};
};

}  // namespace shared
