// Known answers of KYVMix512: the expanded message words, the words after stages 1 and 3, and
// whole results; plus concurrent use.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "mix.hpp"
#include "mix512_stages.hpp"
#include "product_paths.hpp"
#include "support/hex.hpp"

namespace {

using testing_support::to_hex;

using kyv::detail::from_hex;
using kyv::detail::mix512;
namespace stages = kyv::detail::mix512_stages;

using Block = std::array<std::uint8_t, 64>;

// The bytes 00 01 02 ... 3f.
Block counting_bytes() {
  Block b;
  for (unsigned i = 0; i < b.size(); ++i) {
    b[i] = static_cast<std::uint8_t>(i);
  }
  return b;
}

TEST(Mix512Expansion, LastWordOfEachWidth) {
  const Block in = counting_bytes();
  const stages::Expansion m = stages::expand(in.data());
  EXPECT_EQ(m.m64[31], from_hex<1>("da3de2a5ba10ec3b"));
  EXPECT_EQ(m.M128(47), from_hex<2>("eaaaa56d451f27ebb763dce1d75dcd57"));
  EXPECT_EQ(m.M256(63),
            from_hex<4>("c34480e7f200ecbe37be6d3bd39232385c29e8ad67be7f6cfb4ef9be2fed4197"));
}

TEST(Mix512Expansion, FirstWordsAreTheInputBigEndian) {
  const Block in = counting_bytes();
  const stages::Expansion m = stages::expand(in.data());
  EXPECT_EQ(m.m64[0], from_hex<1>("0001020304050607"));
  EXPECT_EQ(m.m64[7], from_hex<1>("38393a3b3c3d3e3f"));
  // The widened words keep their value in the low limb.
  EXPECT_EQ(m.M128(24), kyv::detail::widen<2>(m.m64[24]));
  EXPECT_EQ(m.M256(41), kyv::detail::widen<4>(m.M128(41)));
}

TEST(Mix512Stages, WordsAfterStageOne) {
  const Block in = counting_bytes();
  const stages::Expansion m = stages::expand(in.data());
  const stages::Stage1Words c = stages::stage1(stages::start_words(m), m, 0);
  const std::array<std::uint64_t, 8> expected = {
      0x65e58bf6db35626d, 0x1e2b9f34377c87aa, 0xac835b28135076e4, 0xf39e5b12ccbb8302,
      0x3e34eb6e7ea8c158, 0x5dbbc67e4c34e585, 0x65cc09909cfdd3e3, 0x9be3941e30df4883};
  for (unsigned k = 0; k < 8; ++k) {
    EXPECT_EQ(c[k].v[0], expected[k]) << "c" << k + 1;
  }
}

TEST(Mix512Stages, WordsAfterStageThree) {
  const Block in = counting_bytes();
  const stages::Expansion m = stages::expand(in.data());
  const stages::Stage1Words c = stages::stage1(stages::start_words(m), m, 0);
  for (const kyv::detail::Path path : product_paths::supported()) {
    SCOPED_TRACE(product_paths::name(path));
    const stages::Stage3Words h = stages::stage3(stages::stage2(c, m), m, path);
    EXPECT_EQ(h[0],
              from_hex<4>("c6b311cbcd65a5f08ec7fc075adc504137015dbdc0489a1a48cca05cb22bca01"));
    EXPECT_EQ(h[1],
              from_hex<4>("d6292d551a8ea6603570bca8c1b6a2f612d2aae696bd6391ae2c53c88a88663f"));
  }
}

// Before stage 4 the flag is added to h2 as a whole 256-bit value: with h2's low limbs all ones
// the carry must run into the top limb, so folded = 1 on h2 equals folded = 0 on h2 + 1.
TEST(Mix512Stages, FlagCarriesThroughAllLimbsOfTheStageFourWord) {
  using U4 = kyv::detail::UInt<4>;
  const U4 h1 = from_hex<4>("c6b311cbcd65a5f08ec7fc075adc504137015dbdc0489a1a48cca05cb22bca01");
  const U4 ones_below{{~0ull, ~0ull, ~0ull, 0x0123456789abcdef}};
  const U4 carried{{0, 0, 0, 0x0123456789abcdf0}};
  EXPECT_EQ(stages::stage4({h1, ones_below}, 1), stages::stage4({h1, carried}, 0));
  EXPECT_NE(stages::stage4({h1, ones_below}, 1), stages::stage4({h1, ones_below}, 0));
}

struct Mix512Case {
  const char* name;
  Block input;
  unsigned folded;
  const char* result;
};

class Mix512Result : public ::testing::TestWithParam<Mix512Case> {};

TEST_P(Mix512Result, KnownAnswer) {
  const Mix512Case& c = GetParam();
  EXPECT_EQ(to_hex(mix512(c.input.data(), c.folded)), c.result);
  for (const kyv::detail::Path path : product_paths::supported()) {
    EXPECT_EQ(to_hex(mix512(c.input.data(), c.folded, path)), c.result)
        << product_paths::name(path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, Mix512Result,
    ::testing::Values(
        Mix512Case{"counting", counting_bytes(), 0,
                   "80911a166fdb88580511300ddfccb5b4eaeab6499f2faf895064c1187f46b6c2"},
        Mix512Case{"counting_folded", counting_bytes(), 1,
                   "493bedf005ecd0ad1f60fc5bb570bec5cffe5df48e9f39da5d57edd0c160cc0d"},
        Mix512Case{"zeros", Block{}, 0,
                   "92840aa612dc4108a72ecfec159db4166fa15b82f1646dc126a170a8664a3a54"}),
    [](const auto& info) { return std::string(info.param.name); });

// mix512 keeps all its state in the call: threads hashing different inputs at once get the
// results of one thread hashing them in turn.
TEST(Mix512Concurrency, ThreadsAgreeWithSequentialResults) {
  constexpr unsigned threads = 4;
  constexpr unsigned per_thread = 6;
  std::vector<Block> inputs(threads * per_thread);
  for (unsigned i = 0; i < inputs.size(); ++i) {
    inputs[i] = counting_bytes();
    inputs[i][0] = static_cast<std::uint8_t>(i);
  }
  std::vector<std::array<std::uint8_t, 32>> sequential;
  for (const Block& in : inputs) {
    sequential.push_back(mix512(in.data(), 0));
  }
  std::vector<std::future<std::vector<std::array<std::uint8_t, 32>>>> parts;
  for (unsigned t = 0; t < threads; ++t) {
    parts.push_back(std::async(std::launch::async, [&inputs, t] {
      std::vector<std::array<std::uint8_t, 32>> out;
      for (unsigned i = 0; i < per_thread; ++i) {
        out.push_back(mix512(inputs[t * per_thread + i].data(), 0));
      }
      return out;
    }));
  }
  for (unsigned t = 0; t < threads; ++t) {
    const auto out = parts[t].get();
    for (unsigned i = 0; i < per_thread; ++i) {
      EXPECT_EQ(out[i], sequential[t * per_thread + i]) << "input " << t * per_thread + i;
    }
  }
}

}  // namespace
