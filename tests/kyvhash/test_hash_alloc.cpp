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

#include "kyvhash/hash.hpp"
#include "mix.hpp"
#include "support/allocations.hpp"
#include "tables.hpp"

namespace {

namespace allocations = testing_support::allocations;

// Runs first, while no table exists: the streaming hash's finish meets the failed build, stays
// finished, and a later hash builds the tables and gives the right digest.
TEST(HashBuildFailure, FinishStaysFinishedAndALaterHashBuilds) {
  const std::array<std::uint8_t, 3> abc = {'a', 'b', 'c'};
  kyv::Hash h;
  h.update(abc.data(), abc.size());
  allocations::refuse_large(true);
  bool threw = false;
  try {
    static_cast<void>(h.finish());
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  allocations::refuse_large(false);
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
  EXPECT_EQ(allocations::during([] {
              int* volatile p = new int(1);
              delete p;
            }),
            1u);
}

TEST(HashingPath, NoAllocationOnceTablesExist) {
  kyv::initialize();
  std::array<std::uint8_t, 80> header{};
  const std::size_t n = allocations::during([&] {
    for (std::uint8_t nonce = 0; nonce < 16; ++nonce) {
      header[76] = nonce;
      static_cast<void>(kyv::kyvhash(header.data(), header.size()));
      static_cast<void>(kyv::detail::mix512(header.data(), nonce & 1));
    }
  });
  EXPECT_EQ(n, 0u);
}

}  // namespace
