// A build of the process-wide tables that runs out of memory: the exception reaches the caller,
// the curve tables built so far are freed, the window stays fixed, and the next call builds
// everything anew. The point arrays are the library's only over-aligned allocations, so this
// program links the replaced allocation functions that fail an over-aligned one on request and
// count those alive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/allocations.hpp"
#include "tables.hpp"

namespace {

namespace allocations = testing_support::allocations;

using Mod64 = kyv::detail::Mod<1, 1469>;

TEST(TablesBuild, FailedBuildIsFreedAndRetried) {
  // The third curve table (K) cannot get its points.
  allocations::fail_aligned_in(2);
  EXPECT_THROW(kyv::initialize(), std::bad_alloc);
  EXPECT_EQ(allocations::live_aligned(), 0) << "points of H and J were not freed";

  // The window was fixed by the first curve table, even though the build failed.
  EXPECT_THROW(kyv::configure(kyv::Mode::Fast), std::logic_error);
  EXPECT_EQ(kyv::build_info().window, 10u);

  // The next call starts a complete new build.
  allocations::fail_aligned_in(-1);
  EXPECT_NO_THROW(kyv::initialize());
  EXPECT_EQ(allocations::live_aligned(), 4);
  const auto& t = kyv::detail::tables();
  const kyv::detail::UInt<4> one{{1}};
  EXPECT_EQ(t.curves[2](one),
            (kyv::detail::Point{kyv::detail::constants::K_x, kyv::detail::constants::K_y}));
  EXPECT_EQ(t.curves[3](one),
            (kyv::detail::Point{kyv::detail::constants::L_x, kyv::detail::constants::L_y}));

  // Built once: further calls allocate nothing.
  kyv::initialize();
  EXPECT_EQ(allocations::live_aligned(), 4);
}

TEST(TablesBuild, PowerTableWriterFailsBeforeWriting) {
  std::vector<std::uint64_t> out(2048, 7);
  allocations::fail_aligned_in(0);
  EXPECT_THROW((void)kyv::detail::power_table<Mod64>(out.data()), std::bad_alloc);
  allocations::fail_aligned_in(-1);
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
  std::fprintf(stderr, "generator %d, live point arrays %d\n", is_g ? 1 : 0,
               allocations::live_aligned());
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(TablesBuildDeathTest, GeneratorProductBuildsOnlyTheGeneratorTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(multiply_by_the_generator_and_report(), ::testing::ExitedWithCode(0),
              "generator 1, live point arrays 1\n");
}

}  // namespace
