// The library wrapper: the one initialisation and its outcome, the error texts, the hashing lock
// at exit, fatal errors, the vectors and the owning GPU builders.
//
// The initialisation happens once per process, so only LibLifecycle initialises in this
// process; everything that needs a fresh process runs in a death-test child.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyvhash/kyvhash.h"
#include "kyvhash/lib.hpp"
#include "lib_internal.hpp"
#include "support/hex.hpp"

namespace {

using testing_support::to_hex;

using namespace std::chrono_literals;
using kyvhash::InitError;

const std::vector<std::uint8_t> kAbc = {'a', 'b', 'c'};
constexpr std::string_view kAbcDigest =
    "11c2864e511b47f8d1b1a8978599f78ddb2ee8738b2ef233cccb861e7a379913";

class LibDeathTest : public ::testing::Test {
 protected:
  // Children start the test program afresh, so each has its own once-only state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(LibLifecycle, StatusBeforeDuringAndAfterTheOneBuild) {
  ASSERT_EQ(kyvhash::detail::build_and_check_runs(), 0u) << "something initialised earlier";
  EXPECT_FALSE(kyvhash::status().has_value());
  EXPECT_EQ(kyvhash::detail::build_and_check_runs(), 0u) << "status started the initialisation";

  // While this thread holds the hashing lock the build can make its tables but cannot hash the
  // vectors, so it stays in progress for as long as the test needs.
  std::shared_mutex& hashing = kyvhash::detail::hashing();
  hashing.lock();
  std::atomic<int> returned{0};
  std::array<std::optional<kyvhash::Outcome>, 2> outcomes;
  std::vector<std::thread> callers;
  for (auto& outcome : outcomes) {
    callers.emplace_back([&] {
      outcome = kyvhash::initialize();
      ++returned;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (kyvhash::detail::build_and_check_runs() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // room for a second, wrong run to start
  EXPECT_FALSE(kyvhash::status().has_value()) << "status answered during the build";
  EXPECT_EQ(returned.load(), 0) << "initialize returned before the build had finished";
  hashing.unlock();
  for (std::thread& caller : callers)
    caller.join();

  EXPECT_EQ(kyvhash::detail::build_and_check_runs(), 1u);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value()) << outcome->error().text();
  }
  const std::optional<kyvhash::Outcome> after = kyvhash::status();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->has_value());
  EXPECT_TRUE(kyvhash::initialize().has_value());
  EXPECT_EQ(kyvhash::detail::build_and_check_runs(), 1u);
  EXPECT_EQ(kyvhash::table_bytes(), 6907648u);
}

TEST(LibInitError, DisplayTexts) {
  const std::string header_hex =
      "00080020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
      "292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f00d2496bffff7f202a000000";
  const std::string computed(64, '0');
  const std::string expected = std::string(kAbcDigest);
  const std::string lead =
      "this build computes KYVHash incorrectly - report it. The node's test vector for input ";
  struct Case {
    InitError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {InitError::Build{kyvhash::Mode::Fast},
       "could not build the KYVHash fast tables (~256 MiB) - out of memory?"},
      {InitError::Build{kyvhash::Mode::Compact},
       "could not build the KYVHash compact tables (~7 MiB) - out of memory?"},
      {InitError::Mismatch{header_hex, computed, expected},
       lead + "000800200001020304050607... gave " + computed + ", expected " + expected},
      {InitError::Mismatch{"(empty)", computed, expected},
       lead + "(empty) gave " + computed + ", expected " + expected},
      {InitError::Mismatch{"616263", computed, expected},
       lead + "616263 gave " + computed + ", expected " + expected},
      // 24 bytes are shown whole, 25 cut to 24 and "...".
      {InitError::Mismatch{std::string(24, 'a'), "c", "e"},
       lead + std::string(24, 'a') + " gave c, expected e"},
      {InitError::Mismatch{std::string(25, 'a'), "c", "e"},
       lead + std::string(24, 'a') + "... gave c, expected e"},
      // A cut inside a multi-byte character shows the whole text instead.
      {InitError::Mismatch{std::string(23, 'a') + "\xc3\xa9" + "bb", "c", "e"},
       lead + std::string(23, 'a') + "\xc3\xa9" + "bb gave c, expected e"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(kyvhash::mode_name(kyvhash::Mode::Compact), "Compact");
  EXPECT_EQ(kyvhash::mode_name(kyvhash::Mode::Fast), "Fast");
  // Copies compare equal and keep their variant.
  const InitError copy = cases[2].error;
  EXPECT_EQ(copy, cases[2].error);
  EXPECT_NE(copy, cases[3].error);
  EXPECT_TRUE(std::holds_alternative<InitError::Mismatch>(copy.reason()));
}

TEST(LibVectors, HeaderVectorsAreTheTwoHeadersInOrder) {
  const std::vector<kyvhash::HeaderVector> vectors = kyvhash::header_vectors();
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(to_hex(vectors[0].digest),
            "f22e58a1c60d911aeed01b3b28b17e4e716ac5bdfb9152b1e535604dc475a932");
  EXPECT_EQ(to_hex(vectors[1].digest),
            "fce24cc88719185d2973c8d9e8573accd9b22d892da19522f76134b4885ff3ac");
  EXPECT_EQ(vectors[0].header[1], 0x08);
  EXPECT_EQ(vectors[1].header[1], 0x18);
  for (const kyvhash::HeaderVector& v : vectors) {
    EXPECT_EQ(v.header[4], 0x00);
    EXPECT_EQ(v.header[35], 0x1f);
    EXPECT_EQ(v.header[76], 0x2a);  // nonce 42, little-endian
    EXPECT_EQ(to_hex(kyvhash::raw_hash(v.header)), to_hex(v.digest));
  }
}

TEST(LibVectors, FromHex) {
  struct Case {
    std::string_view text;
    std::vector<std::uint8_t> bytes;
  };
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {"00ff", {0x00, 0xff}},
                                         {"AbCd", {0xab, 0xcd}},
                                         {"abc", {0xab, 0x0c}},
                                         {"7", {0x07}}}) {
    EXPECT_EQ(kyvhash::from_hex(c.text), c.bytes) << c.text;
  }
}

TEST(LibHash, RawHashOnManyThreads) {
  EXPECT_EQ(to_hex(kyvhash::raw_hash({})),
            "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230");
  std::vector<std::string> digests(8);
  std::vector<std::thread> threads;
  for (std::string& digest : digests) {
    threads.emplace_back([&digest] {
      for (int i = 0; i < 20; ++i)
        digest = to_hex(kyvhash::raw_hash(kAbc));
    });
  }
  for (std::thread& t : threads)
    t.join();
  for (const std::string& digest : digests)
    EXPECT_EQ(digest, kAbcDigest);
}

TEST(LibGpu, PointsAndTheirErrors) {
  for (int curve = 0; curve < 4; ++curve) {
    std::array<std::uint64_t, 8> flat{};
    ASSERT_EQ(kyvhash_gpu_point(curve, 200, 77, flat.data()), 0);
    const auto point = kyvhash::gpu_point(static_cast<std::size_t>(curve), 200, 77);
    ASSERT_TRUE(point.has_value()) << point.error();
    EXPECT_EQ(*point, flat);
  }
  struct Case {
    std::size_t curve;
    std::uint32_t bit;
    std::uint64_t mult;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {4, 0, 1, "no point 1 * 2^0 on curve 4 (-2)"},
           {0, 256, 3, "no point 3 * 2^256 on curve 0 (-2)"},
           {2, 5, 0, "no point 0 * 2^5 on curve 2 (-2)"},
           // Above the 32-bit range the index is passed as -1, never wrapped onto a real curve.
           {std::size_t{1} << 32, 0, 1, "no point 1 * 2^0 on curve 4294967296 (-2)"},
           {(std::size_t{1} << 32) + 1, 0, 1, "no point 1 * 2^0 on curve 4294967297 (-2)"},
       }) {
    const auto point = kyvhash::gpu_point(c.curve, c.bit, c.mult);
    ASSERT_FALSE(point.has_value()) << c.text;
    EXPECT_EQ(point.error(), c.text);
  }
}

TEST(LibGpu, PowerTables) {
  const auto eight = kyvhash::gpu_power_tables_bits(8);
  ASSERT_TRUE(eight.has_value()) << eight.error();
  std::vector<std::uint64_t> part(43008);
  ASSERT_EQ(kyvhash_gpu_table_part(10, 0, part.data(), part.size()), 0);
  EXPECT_EQ(*eight, part);
  const auto twelve = kyvhash::gpu_power_tables_bits(12);
  ASSERT_TRUE(twelve.has_value()) << twelve.error();
  EXPECT_EQ(twelve->size(), 370688u);
  for (const std::uint32_t bits : {10u, 0u, 25u}) {
    const auto none = kyvhash::gpu_power_tables_bits(bits);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "no power tables with " + std::to_string(bits) + "-bit rows");
  }
}

// The parallel builder's buffer is the power part followed by the four whole curve tables.
TEST(LibGpu, TablesAreThePartsInOrder) {
  for (const std::uint32_t window : {2u, 7u, 10u}) {
    SCOPED_TRACE(window);
    const auto tables = kyvhash::gpu_tables(window);
    ASSERT_TRUE(tables.has_value()) << tables.error();
    const std::uint64_t p = kyvhash_gpu_part_u64(window, 0);
    const std::uint64_t r = kyvhash_gpu_rows(window);
    const std::uint64_t w = kyvhash_gpu_row_u64(window);
    ASSERT_EQ(tables->size(), p + 4 * r * w);
    std::vector<std::uint64_t> expected;
    for (int part = 0; part <= 4; ++part) {
      std::vector<std::uint64_t> words(kyvhash_gpu_part_u64(window, part));
      ASSERT_EQ(kyvhash_gpu_table_part(window, part, words.data(), words.size()), 0);
      expected.insert(expected.end(), words.begin(), words.end());
    }
    EXPECT_TRUE(*tables == expected);
  }
  for (const std::uint32_t window : {0u, 1u, 21u, 24u}) {
    const auto none = kyvhash::gpu_tables(window);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "no GPU tables for a window of " + std::to_string(window) + " bits");
  }
}

// Registered before the initialisation, so it runs after the wrapper's exit handler (and after
// the tables are gone): a hash started now must never come back.
void hash_after_exit_handlers() {
  std::thread([] {
    (void)kyvhash::raw_hash(kAbc);
    std::fputs("the hash returned\n", stderr);
    std::_Exit(1);
  }).detach();
  std::this_thread::sleep_for(500ms);
  std::fputs("the hash is still waiting\n", stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(LibDeathTest, HashAfterTheExitHandlerNeverReturns) {
  EXPECT_EXIT(
      {
        std::atexit(hash_after_exit_handlers);
        if (!kyvhash::initialize().has_value())
          std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the hash is still waiting");
}

TEST_F(LibDeathTest, FatalErrorOnTheMainThreadEndsTheProcessWith101) {
  EXPECT_EXIT(kyvhash::fatal_error("KYVHash threw an exception (code -1, expected 0)"),
              ::testing::ExitedWithCode(101), "KYVHash threw an exception \\(code -1");
  EXPECT_EXIT((void)kyvhash::from_hex("0g"), ::testing::ExitedWithCode(101), "vector hex");
}

TEST_F(LibDeathTest, FatalErrorOnAnotherThreadEndsThatThreadAlone) {
  EXPECT_EXIT(
      {
        std::thread worker([] {
          (void)kyvhash::from_hex("zz");
          std::_Exit(3);  // the thread went on after its fatal error
        });
        worker.join();
        std::_Exit(0);  // only reached when the process went on
      },
      ::testing::ExitedWithCode(0), "vector hex");
}

}  // namespace
