// The library wrapper when its table build fails: this process builds the compact tables first,
// so the wrapper's request for the fast ones is refused and its outcome is the build error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "kyvhash/kyvhash.h"
#include "kyvhash/lib.hpp"
#include "lib_internal.hpp"

namespace {

using kyvhash::InitError;

TEST(LibBuildFailure, TheBuildErrorIsFinal) {
  ASSERT_EQ(kyvhash_initialize(0), 0);
  kyvhash::configure(true);
  const kyvhash::Outcome first = kyvhash::initialize();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), InitError(InitError::Build{kyvhash::Mode::Fast}));
  EXPECT_EQ(first.error().text(),
            "could not build the KYVHash fast tables (~256 MiB) - out of memory?");
  for (int i = 0; i < 3; ++i) {
    const std::optional<kyvhash::Outcome> now = kyvhash::status();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, first);
    EXPECT_EQ(kyvhash::initialize(), first);
  }
  EXPECT_EQ(kyvhash::detail::build_and_check_runs(), 1u);
}

// Without a successful initialisation there is no exit handler, so the hashing lock is still free
// once the other exit handlers have run.
void probe_hashing_lock_at_exit() {
  if (kyvhash::detail::hashing().try_lock_shared()) {
    std::fputs("hashing is not stopped\n", stderr);
    std::fflush(stderr);
    std::_Exit(0);
  }
  std::_Exit(1);
}

TEST(LibBuildFailureDeathTest, NoExitHandlerAfterAFailedBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(probe_hashing_lock_at_exit);
        if (kyvhash_initialize(0) != 0)
          std::_Exit(2);
        kyvhash::configure(true);
        if (kyvhash::initialize().has_value())
          std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "hashing is not stopped");
}

}  // namespace
