// The replaced allocation functions behind allocations.hpp. Over-aligned blocks are carved out
// of a larger malloc block with the original pointer stored just before them (aligned_alloc is
// not available everywhere the tests run).
#include "support/allocations.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_support::allocations {
namespace {

// Constant-initialised, so they hold before any allocation of the program's start-up.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
std::atomic<bool> refusing{false};
std::atomic<int> aligned_countdown{-1};
std::atomic<int> aligned_alive{0};

}  // namespace

void count(bool on) noexcept {
  counting.store(on);
}
void reset_count() noexcept {
  allocations.store(0);
}
std::size_t counted() noexcept {
  return allocations.load();
}
void refuse_large(bool on) noexcept {
  refusing.store(on);
}
void fail_aligned_in(int n) noexcept {
  aligned_countdown.store(n);
}
int live_aligned() noexcept {
  return aligned_alive.load();
}

namespace {

// A block of `size` bytes at a multiple of `alignment` (0: malloc's own), or nullptr when
// refused or malloc fails.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (size >= LARGE_BLOCK && refusing.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  if (size == 0) {
    size = 1;
  }
  if (alignment == 0) {
    return std::malloc(size);
  }
  if (aligned_countdown.load() >= 0 && aligned_countdown.fetch_sub(1) == 0) {
    return nullptr;
  }
  void* raw = std::malloc(size + alignment + sizeof(void*));
  if (raw == nullptr) {
    return nullptr;
  }
  auto at = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  at = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  aligned_alive.fetch_add(1);
  return reinterpret_cast<void*>(at);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  if (void* p = allocate(size, alignment)) {
    return p;
  }
  throw std::bad_alloc();
}

void free_aligned(void* p) noexcept {
  if (p != nullptr) {
    aligned_alive.fetch_sub(1);
    std::free(static_cast<void**>(p)[-1]);
  }
}

}  // namespace
}  // namespace testing_support::allocations

using testing_support::allocations::allocate;
using testing_support::allocations::allocate_or_throw;
using testing_support::allocations::free_aligned;

void* operator new(std::size_t size) {
  return allocate_or_throw(size, 0);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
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
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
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
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  free_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  free_aligned(p);
}
