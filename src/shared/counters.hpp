#pragma once
// `Counters`: the miner's hash, share and block counts and the few values the statistics read
// beside them (pool round-trip time, nBits and height of the last job). Every value is one
// atomic, read and written without a lock; no reader expects two of them to change together.
// The counts only ever increase.
//
// Threads: every member may be called from any thread at once.

#include <atomic>
#include <cstdint>

namespace shared {

// One reading of every value, each loaded on its own.
struct CounterSnapshot {
  std::uint64_t hashes_total = 0;
  std::uint64_t hashes_gpu = 0;
  std::uint64_t hashes_cpu = 0;
  std::uint64_t shares_accepted = 0;
  std::uint64_t shares_rejected = 0;  // stale ones included
  std::uint64_t shares_stale = 0;
  std::uint64_t blocks_found = 0;
  std::uint64_t shares_dropped = 0;
  std::uint64_t pool_rtt_us = 0;  // 0 = none yet
  std::uint32_t last_nbits = 0;   // 0 = no job yet
  std::uint32_t last_height = 0;
};

class Counters {
 public:
  // Nonces tried: counted in the total and in the device's own count.
  void add_cpu_hashes(std::uint64_t n) noexcept;
  void add_gpu_hashes(std::uint64_t n) noexcept;

  // The pool's answers to submitted shares; a stale share counts as rejected too.
  void share_accepted() noexcept;
  void share_rejected(bool stale) noexcept;

  void block_found() noexcept;

  // Counts a share the queue did not take; true for the first of the process.
  [[nodiscard]] bool share_dropped() noexcept;

  // The last pool round trip, at least 1.
  void set_pool_rtt_us(std::uint64_t us) noexcept;

  // The nBits of the job just published.
  void set_last_nbits(std::uint32_t nbits) noexcept;
  // The height of the job just published; returns the height held before.
  [[nodiscard]] std::uint32_t swap_last_height(std::uint32_t height) noexcept;

  [[nodiscard]] std::uint64_t hashes_total() const noexcept;
  [[nodiscard]] CounterSnapshot snapshot() const noexcept;

 private:
  std::atomic<std::uint64_t> hashes_total_{0};
  std::atomic<std::uint64_t> hashes_gpu_{0};
  std::atomic<std::uint64_t> hashes_cpu_{0};
  std::atomic<std::uint64_t> shares_accepted_{0};
  std::atomic<std::uint64_t> shares_rejected_{0};
  std::atomic<std::uint64_t> shares_stale_{0};
  std::atomic<std::uint64_t> blocks_found_{0};
  std::atomic<std::uint64_t> shares_dropped_{0};
  std::atomic<std::uint64_t> pool_rtt_us_{0};
  std::atomic<std::uint32_t> last_nbits_{0};
  std::atomic<std::uint32_t> last_height_{0};
};

}  // namespace shared
