// The hashing path allocates nothing once the tables exist: every global allocation function is
// replaced by a counting one, and hashing runs with counting switched on.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "kyvhash/hash.hpp"
#include "kyvhash/mix.hpp"
#include "kyvhash/tables.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void* counted(std::size_t size, std::size_t alignment) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (size == 0) {
    size = 1;
  }
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  return p;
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
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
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
