// The streaming KYVMix meeting a failed table build: the allocation functions are replaced by
// ones that can refuse large blocks (the curve tables' points are such), so the first fold block
// of the process throws std::bad_alloc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "fold.hpp"
#include "support/allocations.hpp"

namespace {

namespace allocations = testing_support::allocations;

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
  allocations::refuse_large(true);
  bool threw = false;
  try {
    mix.update(data.data() + 10, 120);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  allocations::refuse_large(false);
  if (!threw) {
    GTEST_SKIP() << "the tables were already built";
  }
  mix.update(data.data() + 10, 120);
  EXPECT_EQ(mix.finish(), kyv::kyvmix(data.data(), data.size()));
}

}  // namespace
