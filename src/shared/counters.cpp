#include "shared/counters.hpp"

namespace shared {

void Counters::add_cpu_hashes(std::uint64_t n) noexcept {
  hashes_total_.fetch_add(n, std::memory_order_relaxed);
  hashes_cpu_.fetch_add(n, std::memory_order_relaxed);
}

void Counters::add_gpu_hashes(std::uint64_t n) noexcept {
  hashes_total_.fetch_add(n);
  hashes_gpu_.fetch_add(n);
}

void Counters::share_accepted() noexcept {
  shares_accepted_.fetch_add(1);
}

void Counters::share_rejected(bool stale) noexcept {
  shares_rejected_.fetch_add(1);
  if (stale) {
    shares_stale_.fetch_add(1);
  }
}

void Counters::block_found() noexcept {
  blocks_found_.fetch_add(1);
}

bool Counters::share_dropped() noexcept {
  return shares_dropped_.fetch_add(1) == 0;
}

void Counters::set_pool_rtt_us(std::uint64_t us) noexcept {
  pool_rtt_us_.store(us);
}

void Counters::set_last_nbits(std::uint32_t nbits) noexcept {
  last_nbits_.store(nbits);
}

std::uint32_t Counters::swap_last_height(std::uint32_t height) noexcept {
  return last_height_.exchange(height);
}

std::uint64_t Counters::hashes_total() const noexcept {
  return hashes_total_.load();
}

CounterSnapshot Counters::snapshot() const noexcept {
  CounterSnapshot s;
  s.hashes_total = hashes_total_.load();
  s.hashes_gpu = hashes_gpu_.load();
  s.hashes_cpu = hashes_cpu_.load();
  s.shares_accepted = shares_accepted_.load();
  s.shares_rejected = shares_rejected_.load();
  s.shares_stale = shares_stale_.load();
  s.blocks_found = blocks_found_.load();
  s.shares_dropped = shares_dropped_.load();
  s.pool_rtt_us = pool_rtt_us_.load();
  s.last_nbits = last_nbits_.load();
  s.last_height = last_height_.load();
  return s;
}

}  // namespace shared
