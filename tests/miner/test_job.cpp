// Job and share records: the algorithm of a block version, extranonce2 bytes, coinbase, merkle
// root and the 80-byte header. The fixture job's expected bytes were computed independently
// with Python's hashlib.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/job.hpp"
#include "support/hex.hpp"

namespace {

using testing_support::from_hex;
using testing_support::to_hex;

TEST(Algo, VersionBitsSelectTheAlgorithm) {
  struct Case {
    std::uint32_t version;
    shared::Algo algo;
    std::string_view name;
  };
  const Case cases[] = {
      {0x20000800, shared::ALGO_KYVHASH, "KYVHash"}, {0x20001000, shared::ALGO_SHA3, "SHA3-256t"},
      {0x20001800, shared::ALGO_KYVHASH, "KYVHash"}, {0x20000000, shared::ALGO_SHA256D, "SHA256d"},
      {0xfffff7ff, shared::ALGO_SHA3, "SHA3-256t"},   // every bit but 11
      {0xffffe7ff, shared::ALGO_SHA256D, "SHA256d"},  // every bit but 11 and 12
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared::algo_from_version(c.version), c.algo) << std::hex << c.version;
    EXPECT_EQ(shared::algo_name(shared::algo_from_version(c.version)), c.name);
  }
  EXPECT_EQ(shared::algo_name(shared::ALGO_NONE), "none");
}

TEST(Extranonce2, EncodesTheCounterBigEndian) {
  struct Case {
    std::uint64_t n;
    std::size_t size;
    std::string hex;
  };
  const Case cases[] = {
      {5, 4, "00000005"},
      {5, 10, "00000000000000000005"},
      {0x0102030405060708, 8, "0102030405060708"},
      {0x0102030405060708, 16, "00000000000000000102030405060708"},
      {255, 1, "ff"},
      {0xabcdef, 3, "abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(shared::extranonce2_bytes(c.n, c.size)), c.hex) << c.n << "/" << c.size;
  }
}

// A job whose header was built by hand in Python: coinbase with a BIP34 height of 100000, a
// two-node merkle branch and a notify prevhash with its 4-byte groups reversed.
shared::MinerJob fixture_job() {
  shared::MinerJob job;
  job.job_id = "j1";
  job.coinb1 = from_hex(
      "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff2003a0"
      "8601");
  job.extranonce1 = from_hex("f00dbabe");
  job.coinb2 = from_hex(
      "0d2f6b79762d746573742f00ffffffff0100f2052a010000001976a914000102030405060708090a0b0c0d0e"
      "0f1011121388ac00000000");
  shared::Node a{};
  shared::Node b{};
  for (std::size_t i = 0; i < 32; ++i) {
    a[i] = static_cast<std::uint8_t>(0x40 + i);
    b[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  job.merkle_branch = {a, b};
  job.extranonce2_size = 4;
  // Notify text 00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e0f10 with every
  // 4-byte group reversed.
  const auto prev = from_hex("3322110077665544bbaa9988ffeeddcc04030201080706050c0b0a09100f0e0d");
  std::copy(prev.begin(), prev.end(), job.prevhash.begin());
  job.version = 0x20000800;
  job.nbits = 0x1d00ffff;
  job.ntime = 0x6553f100;
  job.algo = shared::algo_from_version(job.version);
  return job;
}

TEST(Header, MatchesTheIndependentlyBuiltFixture) {
  const shared::MinerJob job = fixture_job();
  const auto extranonce2 = shared::extranonce2_bytes(0x102, job.extranonce2_size);

  EXPECT_EQ(to_hex(shared::coinbase(job, extranonce2)),
            to_hex(job.coinb1) + "f00dbabe00000102" + to_hex(job.coinb2));
  EXPECT_EQ(to_hex(shared::merkle_root(job, extranonce2)),
            "f1e7b9d703bf53f9e7d5b892b46eced4831e8841e0590be697457f1392c987c4");

  const consensus::Header header = shared::build_header(job, extranonce2, 0xdeadbeef);
  EXPECT_EQ(to_hex(header),
            "000800203322110077665544bbaa9988ffeeddcc04030201080706050c0b0a09100f0e0df1e7b9d703"
            "bf53f9e7d5b892b46eced4831e8841e0590be697457f1392c987c400f15365ffff001defbeadde");
  EXPECT_EQ(to_hex(consensus::sha256d(header)),
            "559a7ed6e191018d8d67292d32531d8a8f67d20a6c35a0e17f9e9ded2a10baed");
  EXPECT_EQ(consensus::bip34_height(job.coinb1), 100000u);

  // Only the nonce bytes change with the nonce.
  consensus::Header other = header;
  shared::set_nonce(other, 0x01020304);
  EXPECT_EQ(to_hex(std::span(other).subspan(76)), "04030201");
  EXPECT_TRUE(std::equal(header.begin(), header.begin() + 76, other.begin()));
}

TEST(Header, EmptyBranchUsesTheCoinbaseHash) {
  shared::MinerJob job = fixture_job();
  job.merkle_branch.clear();
  const auto extranonce2 = shared::extranonce2_bytes(0x102, 4);
  EXPECT_EQ(to_hex(shared::merkle_root(job, extranonce2)),
            "6c77a80f4225b7150d534d73d354c08bd8f3b997cb7e5d6f53b956afd1f7a589");
}

TEST(ShareText, MostSignificantByteFirst) {
  consensus::Hash hash{};
  hash[31] = 0x00;
  hash[30] = 0x1a;
  hash[0] = 0xff;
  const std::string text = shared::hash_hex(hash);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 4), "001a");
  EXPECT_EQ(text.substr(62), "ff");
}

TEST(ShareTest, ComparesWithTheShareTarget) {
  shared::MinerJob job = fixture_job();
  job.share_target = consensus::target_for_difficulty(1.0);  // 00000000ffff00...
  consensus::Hash at_target{};
  at_target[27] = 0xff;
  at_target[26] = 0xff;
  EXPECT_TRUE(consensus::hash_meets_target(at_target, job.share_target));
  EXPECT_EQ(shared::share_difficulty(at_target), 1.0);
  consensus::Hash above = at_target;
  above[25] = 1;  // large enough to show in a double
  EXPECT_FALSE(consensus::hash_meets_target(above, job.share_target));
  EXPECT_LT(shared::share_difficulty(above), 1.0);
}

TEST(MinerJob, SameWorkIgnoresIdTargetHeightAndSession) {
  const shared::MinerJob base = fixture_job();
  shared::MinerJob other = base.clone();
  other.job_id = "j2";
  other.share_target = consensus::target_for_difficulty(8.0);
  other.height = 7;
  other.session = 9;
  EXPECT_TRUE(base.same_work(other));

  using Change = void (*)(shared::MinerJob&);
  const Change changes[] = {
      [](shared::MinerJob& j) { j.extranonce1.push_back(0); },
      [](shared::MinerJob& j) { j.extranonce2_size = 8; },
      [](shared::MinerJob& j) { j.coinb1.back() ^= 1; },
      [](shared::MinerJob& j) { j.coinb2.back() ^= 1; },
      [](shared::MinerJob& j) { j.merkle_branch.pop_back(); },
      [](shared::MinerJob& j) { j.version ^= 4; },
      [](shared::MinerJob& j) { j.prevhash[5] ^= 1; },
      [](shared::MinerJob& j) { j.nbits ^= 1; },
      [](shared::MinerJob& j) { j.ntime ^= 1; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    shared::MinerJob changed = base.clone();
    changes[i](changed);
    EXPECT_FALSE(base.same_work(changed)) << "change " << i;
  }
}

}  // namespace
