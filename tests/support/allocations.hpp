#pragma once
// Switches of the replaced allocation functions: a test program that links
// kyv_test_allocations has every global operator new and delete replaced by ones that can count
// allocations, refuse large blocks and fail an over-aligned allocation on request, and that
// count the over-aligned blocks alive. Every switch is atomic: any thread may use it.

#include <cstddef>

namespace testing_support::allocations {

// Counting of allocations (every form of operator new) on or off, and how many were counted
// since the last reset.
void count(bool on) noexcept;
void reset_count() noexcept;
[[nodiscard]] std::size_t counted() noexcept;

// While on, blocks of at least 1 MiB are refused: operator new throws std::bad_alloc, its
// nothrow forms give nullptr.
inline constexpr std::size_t LARGE_BLOCK = std::size_t{1} << 20;
void refuse_large(bool on) noexcept;

// The over-aligned allocation `n` calls from now fails with std::bad_alloc (0: the next one);
// negative: none fails.
void fail_aligned_in(int n) noexcept;

// Over-aligned blocks allocated and not yet freed.
[[nodiscard]] int live_aligned() noexcept;

// The allocations made by `work`.
template <class F>
std::size_t during(F&& work) {
  reset_count();
  count(true);
  work();
  count(false);
  return counted();
}

}  // namespace testing_support::allocations
