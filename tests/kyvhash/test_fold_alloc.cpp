// The streaming KYVMix meeting a failed table build: the over-aligned allocation functions (the
// curve tables' points come from them) are replaced by ones that can refuse large blocks, so the
// first fold block of the process throws std::bad_alloc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "aligned_block.hpp"
#include "fold.hpp"

namespace {

std::atomic<bool> refuse_large{false};
constexpr std::size_t large = std::size_t{1} << 20;

void* aligned_block(std::size_t size, std::size_t alignment) {
  if (size >= large && refuse_large.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  return test_alloc::aligned_block(size, alignment);
}

using test_alloc::free_aligned;

}  // namespace

void* operator new(std::size_t size, std::align_val_t a) {
  if (void* p = aligned_block(size, static_cast<std::size_t>(a))) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return operator new(size, a);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned_block(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned_block(size, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t) noexcept {
  free_aligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  free_aligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  free_aligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  free_aligned(p);
}

namespace {

std::vector<std::uint8_t> sequence(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return v;
}

// Runs while no table exists. The update that first grows the input beyond 64 bytes computes
// the first block, which fails; the object keeps what it had accepted before, and the same
// update made again once memory is there gives the digest of the whole input.
TEST(MixBuildFailure, AFailedUpdateKeepsTheBytesAcceptedBefore) {
  const auto data = sequence(130);
  kyv::Mix mix;
  mix.update(data.data(), 10);
  refuse_large.store(true);
  bool threw = false;
  try {
    mix.update(data.data() + 10, 120);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  refuse_large.store(false);
  if (!threw) {
    GTEST_SKIP() << "the tables were already built";
  }
  mix.update(data.data() + 10, 120);
  EXPECT_EQ(mix.finish(), kyv::kyvmix(data.data(), data.size()));
}

}  // namespace
