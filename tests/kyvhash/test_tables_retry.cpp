// A build of the process-wide tables that runs out of memory: the exception reaches the caller,
// the curve tables built so far are freed, the window stays fixed, and the next call builds
// everything anew. The point arrays are the library's only over-aligned allocations, so this
// program replaces the over-aligned operator new to fail on request and to count what is live.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "aligned_block.hpp"
#include "tables.hpp"

namespace {

std::atomic<int> fail_countdown{-1};  // fail the allocation when it reaches 0; -1: never
std::atomic<int> live_aligned{0};

}  // namespace

void* operator new(std::size_t size, std::align_val_t alignment) {
  if (fail_countdown.load() >= 0 && fail_countdown.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  void* p = test_alloc::aligned_block(size, static_cast<std::size_t>(alignment));
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  ++live_aligned;
  return p;
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p, std::align_val_t) noexcept {
  if (p != nullptr) {
    --live_aligned;
  }
  test_alloc::free_aligned(p);
}

void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept {
  ::operator delete(p, alignment);
}

void operator delete(void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  ::operator delete(p, alignment);
}

namespace {

using Mod64 = kyv::detail::Mod<1, 1469>;

TEST(TablesBuild, FailedBuildIsFreedAndRetried) {
  // The third curve table (K) cannot get its points.
  fail_countdown = 2;
  EXPECT_THROW(kyv::initialize(), std::bad_alloc);
  EXPECT_EQ(live_aligned.load(), 0) << "points of H and J were not freed";

  // The window was fixed by the first curve table, even though the build failed.
  EXPECT_THROW(kyv::configure(kyv::Mode::Fast), std::logic_error);
  EXPECT_EQ(kyv::build_info().window, 10u);

  // The next call starts a complete new build.
  fail_countdown = -1;
  EXPECT_NO_THROW(kyv::initialize());
  EXPECT_EQ(live_aligned.load(), 4);
  const auto& t = kyv::detail::tables();
  const kyv::detail::UInt<4> one{{1}};
  EXPECT_EQ(t.curves[2](one),
            (kyv::detail::Point{kyv::detail::constants::K_x, kyv::detail::constants::K_y}));
  EXPECT_EQ(t.curves[3](one),
            (kyv::detail::Point{kyv::detail::constants::L_x, kyv::detail::constants::L_y}));

  // Built once: further calls allocate nothing.
  kyv::initialize();
  EXPECT_EQ(live_aligned.load(), 4);
}

TEST(TablesBuild, PowerTableWriterFailsBeforeWriting) {
  std::vector<std::uint64_t> out(2048, 7);
  fail_countdown = 0;
  EXPECT_THROW((void)kyv::detail::power_table<Mod64>(out.data()), std::bad_alloc);
  fail_countdown = -1;
  for (const std::uint64_t w : out) {
    ASSERT_EQ(w, 7u);
  }
  EXPECT_EQ(kyv::detail::power_table<Mod64>(out.data()), 2048u);
  EXPECT_EQ(out[1], kyv::detail::constants::g64.v[0]);
}

// In a fresh process a product by the generator builds the generator table alone, not the four
// tables of KYVMix: exactly one over-aligned point array is live afterwards.
[[noreturn]] void multiply_by_the_generator_and_report() {
  const kyv::detail::UInt<4> one{{1}};
  const kyv::detail::Point g{kyv::detail::constants::G_x, kyv::detail::constants::G_y};
  const bool is_g = kyv::detail::curve_multiply(4, one) == g;
  std::fprintf(stderr, "generator %d, live point arrays %d\n", is_g ? 1 : 0, live_aligned.load());
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(TablesBuildDeathTest, GeneratorProductBuildsOnlyTheGeneratorTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(multiply_by_the_generator_and_report(), ::testing::ExitedWithCode(0),
              "generator 1, live point arrays 1\n");
}

}  // namespace
