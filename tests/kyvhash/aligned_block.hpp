#pragma once
// The one body behind the test programs that replace the over-aligned allocation functions:
// over-aligned blocks are carved out of a larger malloc block with the original pointer stored
// just before them (aligned_alloc is not available everywhere the tests run). Any thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace test_alloc {

// A block of `size` bytes at a multiple of `alignment` (a power of two), or nullptr when malloc
// fails. Free it with free_aligned() only.
inline void* aligned_block(std::size_t size, std::size_t alignment) {
  void* raw = std::malloc(size + alignment + sizeof(void*));
  if (raw == nullptr) {
    return nullptr;
  }
  auto at = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  at = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}

// Frees a block from aligned_block(); nullptr is ignored.
inline void free_aligned(void* p) {
  if (p != nullptr) {
    std::free(static_cast<void**>(p)[-1]);
  }
}

}  // namespace test_alloc
