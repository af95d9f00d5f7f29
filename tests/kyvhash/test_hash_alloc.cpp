// The hashing path allocates nothing once the tables exist: every global allocation function is
// replaced by a counting one, and hashing runs with counting switched on. The replacement can
// also refuse large blocks, to make the first hash of the process meet a failed table build.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "aligned_block.hpp"
#include "kyvhash/hash.hpp"
#include "mix.hpp"
#include "tables.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
// Blocks of this size or more are refused while set (the curve points of a table are larger).
std::atomic<bool> refuse_large{false};
constexpr std::size_t large = std::size_t{1} << 20;

using test_alloc::aligned_block;
using test_alloc::free_aligned;

void* counted(std::size_t size, std::size_t alignment) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (size >= large && refuse_large.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  if (size == 0) {
    size = 1;
  }
  return alignment == 0 ? std::malloc(size) : aligned_block(size, alignment);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted(size, 0)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  if (void* p = counted(size, static_cast<std::size_t>(a))) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return operator new(size, a);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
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

// Counts the allocations made by `work`.
template <class F>
std::size_t allocations_during(F&& work) {
  allocations.store(0);
  counting.store(true);
  work();
  counting.store(false);
  return allocations.load();
}

// Runs first, while no table exists: the streaming hash's finish meets the failed build, stays
// finished, and a later hash builds the tables and gives the right digest.
TEST(HashBuildFailure, FinishStaysFinishedAndALaterHashBuilds) {
  const std::array<std::uint8_t, 3> abc = {'a', 'b', 'c'};
  kyv::Hash h;
  h.update(abc.data(), abc.size());
  refuse_large.store(true);
  bool threw = false;
  try {
    static_cast<void>(h.finish());
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  refuse_large.store(false);
  if (!threw) {
    GTEST_SKIP() << "the tables were already built by an earlier test";
  }
  EXPECT_THROW(static_cast<void>(h.finish()), std::logic_error);
  EXPECT_EQ(kyv::hex(kyv::kyvhash(abc.data(), abc.size())),
            "11c2864e511b47f8d1b1a8978599f78ddb2ee8738b2ef233cccb861e7a379913");
}

TEST(HashingPath, CounterSeesAllocations) {
  // Without this the test below would pass with a replacement that is not in use.
  // The pointer goes through a volatile so the pair cannot be optimised away.
  EXPECT_EQ(allocations_during([] {
              int* volatile p = new int(1);
              delete p;
            }),
            1u);
}

TEST(HashingPath, NoAllocationOnceTablesExist) {
  kyv::initialize();
  std::array<std::uint8_t, 80> header{};
  const std::size_t n = allocations_during([&] {
    for (std::uint8_t nonce = 0; nonce < 16; ++nonce) {
      header[76] = nonce;
      static_cast<void>(kyv::kyvhash(header.data(), header.size()));
      static_cast<void>(kyv::detail::mix512(header.data(), nonce & 1));
    }
  });
  EXPECT_EQ(n, 0u);
}

}  // namespace
