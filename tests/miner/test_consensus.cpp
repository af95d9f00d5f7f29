// Block-header arithmetic: double SHA-256, target comparison, compact targets, difficulties,
// share targets and the coinbase height. Expected digests were computed independently with
// Python's hashlib.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "consensus/consensus.hpp"
#include "kyvhash/lib.hpp"
#include "support/hex.hpp"

namespace {

using consensus::Hash;
using consensus::Target;

using testing_support::from_hex;
using testing_support::to_hex;

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(const std::string& hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(Sha256d, KnownDigests) {
  struct Case {
    std::string input_hex;
    std::string digest_hex;
  };
  const Case cases[] = {
      // sha256d of nothing: SHA-256 of the 32-byte SHA-256 digest of the empty input.
      {"", "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      // The first block header of Bitcoin.
      {"0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b2"
       "7ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c",
       "6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(consensus::sha256d(from_hex(c.input_hex))), c.digest_hex) << c.input_hex;
  }
}

TEST(HashMeetsTarget, ComparesLittleEndianHashWithBigEndianTarget) {
  Target target{};
  for (std::size_t i = 0; i < 32; ++i) {
    target[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  Hash equal{};
  for (std::size_t i = 0; i < 32; ++i) {
    equal[31 - i] = target[i];
  }
  EXPECT_TRUE(consensus::hash_meets_target(equal, target));

  Hash one_more = equal;
  ++one_more[0];  // least significant byte of the hash
  EXPECT_FALSE(consensus::hash_meets_target(one_more, target));

  Hash one_less = equal;
  --one_less[0];
  EXPECT_TRUE(consensus::hash_meets_target(one_less, target));

  // The most significant byte decides before any lower one.
  Hash high_smaller = equal;
  high_smaller[31] = 0x0f;
  high_smaller[0] = 0xff;
  EXPECT_TRUE(consensus::hash_meets_target(high_smaller, target));
  Hash high_larger = equal;
  high_larger[31] = 0x11;
  high_larger[0] = 0x00;
  EXPECT_FALSE(consensus::hash_meets_target(high_larger, target));

  // The first Bitcoin block meets its own network target.
  const auto genesis = consensus::sha256d(from_hex(
      "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27a"
      "c72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c"));
  const auto network = consensus::target_from_bits(0x1d00ffff);
  ASSERT_TRUE(network);
  EXPECT_TRUE(consensus::hash_meets_target(genesis, *network));
}

TEST(TargetFromBits, PlacesTheMantissaOrRefuses) {
  struct Case {
    std::uint32_t nbits;
    std::optional<std::string> target_hex;
  };
  const std::string zeros(64, '0');
  const Case cases[] = {
      {0x1d00ffff, "00000000ffff" + std::string(52, '0')},
      {0x207fffff, "7fffff" + std::string(58, '0')},
      {0x1d80ffff, std::nullopt},  // sign bit
      {0x2100ffff, std::nullopt},  // exponent 33
      {0x0200ff01, std::nullopt},  // the dropped byte is not zero
      {0x0200ff00, std::string(60, '0') + "00ff"},
      {0x0112ffff, std::nullopt},  // E = 1 keeps only m2; m1 and m0 must be zero
      {0x01120000, std::string(62, '0') + "12"},
      {0x00000000, zeros},  // E = 0 gives a zero target
      {0x1d000000, zeros},  // zero mantissa
  };
  for (const auto& c : cases) {
    const auto target = consensus::target_from_bits(c.nbits);
    if (c.target_hex) {
      ASSERT_TRUE(target) << std::hex << c.nbits;
      EXPECT_EQ(to_hex(*target), *c.target_hex) << std::hex << c.nbits;
    } else {
      EXPECT_FALSE(target) << std::hex << c.nbits;
    }
  }
}

TEST(DifficultyOfBits, CheckValues) {
  struct Case {
    std::uint32_t nbits;
    double difficulty;
  };
  const Case cases[] = {
      {0x1d00ffff, 1.0},
      {0x207fffff, 4.6565423739069247e-10},
      {0x1b0404cb, 16307.420938523983},
      {0x0200ff00, 1.0572366780788749e65},
      {0x1d80ffff, 0.0},
      {0x2100ffff, 0.0},
      {0x0200ff01, 0.0},
      {0x1d000000, 0.0},
      {0x03000000, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consensus::difficulty_of_bits(c.nbits), c.difficulty) << std::hex << c.nbits;
  }
}

TEST(TargetForDifficulty, CheckValues) {
  const std::string easiest = "7fff80" + std::string(58, '0');
  struct Case {
    double difficulty;
    std::string target_hex;
  };
  const Case cases[] = {
      {1.0, "00000000ffff" + std::string(52, '0')},
      {2.0, "000000007fff80" + std::string(50, '0')},
      {0.5, "00000001fffe" + std::string(52, '0')},
      {0.0, easiest},
      {-3.0, easiest},
      {std::numeric_limits<double>::quiet_NaN(), easiest},
      {0x1p-31, easiest},
      {0x1p-32, easiest},
      {-std::numeric_limits<double>::infinity(), easiest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(consensus::target_for_difficulty(c.difficulty)), c.target_hex) << c.difficulty;
  }

  // Huge difficulties use D = 2^120 - 1: floor(0xFFFF * 2^239 / (2^120 - 1)).
  // 0xFFFF * 2^239 / (2^120 - 1) = 0xFFFF * 2^119 * (1 + 2^-120 + ...), so the quotient is
  // 0xFFFF * 2^119 + floor(0xFFFF * 2^119 / (2^120 - 1)) = 0xFFFF * 2^119 + 0x7FFF.
  const std::string capped = std::string(30, '0') + "7fff8" + std::string(25, '0') + "7fff";
  ASSERT_EQ(capped.size(), 64u);
  for (const double d : {1e30, 1e300, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(to_hex(consensus::target_for_difficulty(d)), capped) << d;
  }
}

TEST(Bip34Height, ReadsTheScriptStart) {
  // 41 bytes of transaction version, input count and previous output, then the script length.
  const std::vector<std::uint8_t> prefix(41, 0);
  auto part = [&](std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> c = prefix;
    c.insert(c.end(), rest.begin(), rest.end());
    return c;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> coinb1;
    std::optional<std::uint32_t> height;
  };
  const Case cases[] = {
      {"push of three bytes", part({0x20, 0x03, 0xa0, 0x86, 0x01}), 100000},
      {"OP_1", part({0x20, 0x51}), 1},
      {"OP_16", part({0x20, 0x60}), 16},
      {"OP_0", part({0x20, 0x00}), 0},
      {"negative push", part({0x20, 0x03, 0xff, 0xff, 0xff}), std::nullopt},
      {"push of four bytes", part({0x20, 0x04, 0x01, 0x02, 0x03, 0x04}), 0x04030201},
      {"exactly 42 bytes", part({0x20}), std::nullopt},
      {"41 bytes", prefix, std::nullopt},
      {"push past the end", part({0x20, 0x03, 0xa0, 0x86}), std::nullopt},
      {"other opcode", part({0x20, 0x4c, 0x01}), std::nullopt},
      {"0xfd length", part({0xfd, 0x00, 0x01, 0x02, 0x10, 0x27}), 10000},
      {"0xfe length", part({0xfe, 0, 0, 0, 0, 0x52}), 2},
      {"0xff length", part({0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x07}), 7},
      {"0xfd length, script missing", part({0xfd, 0x00, 0x01}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consensus::bip34_height(c.coinb1), c.height) << c.what;
  }
}

TEST(HashDifficulty, DividesTheDifficultyOneTarget) {
  // 0xFFFF * 2^208, written the two ways the pool world writes it.
  EXPECT_EQ(consensus::DIFFICULTY_1, 2.695953529101131e67);
  EXPECT_EQ(consensus::DIFFICULTY_1, std::ldexp(65535.0, 208));
  Hash hash{};
  // The difficulty-1 target as a little-endian hash: bytes 26 and 27 hold 0xffff.
  hash[26] = 0xff;
  hash[27] = 0xff;
  EXPECT_EQ(consensus::hash_difficulty(hash), 1.0);
  hash[27] = 0x7f;
  hash[26] = 0xff;
  hash[25] = 0x80;  // half of it
  EXPECT_EQ(consensus::hash_difficulty(hash), 2.0);
  EXPECT_EQ(consensus::hash_difficulty(Hash{}), std::numeric_limits<double>::infinity());
}

TEST(ReferenceHash, GivesTheNodesDigestsOfItsHeaderVectors) {
  const auto vectors = kyvhash::header_vectors();
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    EXPECT_EQ(consensus::KYVHASH(v.header), v.digest);
  }
}

}  // namespace
