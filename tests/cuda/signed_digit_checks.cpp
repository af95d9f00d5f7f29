/*
 * Fills a device's table buffer and then compares what the device computes from it with the
 * library's results on the CPU. The buffer holds the power tables first and then four curve
 * tables, each a run of rows of eight-word points. The build and the row check both walk that
 * layout with a running word offset, so the two walks must stay in step. The build has to come
 * first, since the row check, the batches and the scans work on the buffer it leaves in the
 * device. A failed ASSERT returns from the helper alone, and its caller carries on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "consensus/consensus.hpp"
#include "kyvhash/lib.hpp"
#include "signed_digit_device.hpp"
#include "tuning/tuning.hpp"

namespace signed_digit_test {
namespace {

std::uint64_t curve_words(const std::vector<tuning::Row>& rows) {
  std::uint64_t entries = 0;
  for (const auto& row : rows) {
    entries += row.entries;
  }
  // An affine point takes eight 64-bit words, four limbs for x and four for y.
  return entries * 8;
}

}  // namespace

void build_tables(Device& device) {
  auto rows = tuning::rows(tuning::WindowCode{CODE});
  ASSERT_TRUE(rows.has_value());
  auto power = kyvhash::gpu_power_tables_bits(16);
  ASSERT_TRUE(power.has_value()) << power.error();
  std::vector<std::uint64_t> words(power->size() + 4 * curve_words(*rows), 0);
  std::copy(power->begin(), power->end(), words.begin());
  device.load_tables(std::move(words));
  // Rows of one table built with different launch sizes: the builder covers every entry
  // whatever the size.
  std::uint64_t offset = power->size();
  for (std::size_t curve = 0; curve < 4; ++curve) {
    for (std::size_t r = 0; r < rows->size(); ++r) {
      const auto& row = (*rows)[r];
      auto base = kyvhash::gpu_point(curve, row.bit, 1);
      ASSERT_TRUE(base.has_value()) << base.error();
      // Even rows run with 64 work items and odd rows with 61, so a row length that divides evenly
      // by one need not divide by the other.
      device.build_row(offset, *base, static_cast<std::uint32_t>(row.count), r % 2 == 0 ? 64 : 61);
      // The step is row.entries, the number curve_words sums, so the last row of the fourth curve
      // ends where the buffer ends.
      offset += row.entries * 8;
    }
  }
}

void check_rows(Device& device) {
  auto rows = tuning::rows(tuning::WindowCode{CODE});
  ASSERT_TRUE(rows.has_value());
  auto power = kyvhash::gpu_power_tables_bits(16);
  ASSERT_TRUE(power.has_value()) << power.error();
  const auto words = device.read_tables();
  ASSERT_EQ(words.size(), power->size() + 4 * curve_words(*rows));
  std::uint64_t offset = power->size();
  for (std::size_t curve = 0; curve < 4; ++curve) {
    for (std::size_t r = 0; r < rows->size(); ++r) {
      const auto& row = (*rows)[r];
      // For a count of 65536 these are the multiples 1, 32769, 65535 and 65536. The count must be
      // at least 2, or count - 1 names multiple 0, which has no slot.
      for (std::uint64_t mult : {std::uint64_t{1}, row.count / 2 + 1, row.count - 1, row.count}) {
        auto want = kyvhash::gpu_point(curve, row.bit, mult);
        if (!want) {
          ADD_FAILURE() << want.error();
          continue;
        }
        // Multiple m of the base point sits at index m - 1, because multiple 0 is not stored.
        const auto* got = words.data() + offset + 8 * (mult - 1);
        EXPECT_TRUE(std::equal(want->begin(), want->end(), got))
            << "curve " << curve << ", row " << r << " (bit " << row.bit << "), point " << mult;
      }
      offset += row.entries * 8;
    }
  }
  EXPECT_EQ(offset, words.size());
}

namespace {

std::array<std::uint8_t, 32> cpu_hash(std::span<const std::uint8_t> header) {
  return kyvhash::raw_hash(header);
}

}  // namespace

void check_batches(Device& device) {
  ASSERT_TRUE(kyvhash::initialize().has_value());
  std::vector<std::array<std::uint8_t, 80>> headers;
  for (const auto& vector : kyvhash::header_vectors()) {
    headers.push_back(vector.header);
  }
  ASSERT_EQ(headers.size(), 2u);
  // The fixed seed gives the same headers on each run, so a failing index can be reproduced.
  std::mt19937_64 random(117);
  // 35 headers: two whole work items and a third with three lanes.
  while (headers.size() < 35) {
    std::array<std::uint8_t, 80> header;
    for (auto& byte : header) {
      byte = static_cast<std::uint8_t>(random());
    }
    headers.push_back(header);
  }
  auto digests = device.batch(headers);
  ASSERT_EQ(digests.size(), headers.size());
  const auto vectors = kyvhash::header_vectors();
  // The known vectors went in first, so digest i belongs to vector i. They tie the device to fixed
  // digests, which the comparison with the library below could not do alone.
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    EXPECT_EQ(digests[i], vectors[i].digest) << "the node's vector " << i;
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(digests[i], cpu_hash(headers[i])) << "header " << i;
  }
}

void check_scans(Device& device) {
  ASSERT_TRUE(kyvhash::initialize().has_value());
  std::mt19937_64 random(1170);
  std::array<std::uint8_t, 76> header76;
  for (auto& byte : header76) {
    byte = static_cast<std::uint8_t>(random());
  }
  struct Case {
    std::uint32_t start;
    std::uint32_t count;
    std::uint8_t target_top;  // most significant target byte, the rest 0xff
  };
  // A quarter of the hashes meet 0x3f ff ...; every hash meets all ones.
  for (const Case& c : {Case{1000, 41, 0x3f}, Case{0xFFFFFFFFu - 20, 21, 0x3f}, Case{77, 1, 0xff},
                        Case{5, 17, 0xff}}) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", count " + std::to_string(c.count));
    consensus::Target target;
    target.fill(0xff);
    target[0] = c.target_top;
    // The target bytes run from most to least significant, while limbs[0] is the least significant
    // limb. So limbs[0] takes bytes 24 to 31 and limbs[3] takes bytes 0 to 7, which gives
    // 0x3fffffffffffffff for a top byte of 0x3f.
    std::array<std::uint64_t, 4> limbs{};
    for (int i = 0; i < 4; ++i) {
      for (int b = 0; b < 8; ++b) {
        limbs[i] = (limbs[i] << 8) | target[24 - 8 * i + b];
      }
    }
    std::set<std::uint32_t> cpu;
    for (std::uint32_t j = 0; j < c.count; ++j) {
      consensus::Header header{};
      std::copy(header76.begin(), header76.end(), header.begin());
      const std::uint32_t nonce = c.start + j;
      for (int i = 0; i < 4; ++i) {
        // The nonce is stored low byte first: 1000 becomes e8 03 00 00.
        header[76 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
      }
      if (consensus::hash_meets_target(cpu_hash(header), target)) {
        cpu.insert(nonce);
      }
    }
    // This is above the largest count, 41, so no correct hit is dropped for lack of room.
    const std::uint32_t max_hits = 64;
    auto hits = device.scan(header76, c.start, c.count, limbs, max_hits, (c.count + 15) / 16);
    ASSERT_FALSE(hits.empty());
    // The counter is compared as well as the set, because a nonce reported twice would vanish in
    // the set.
    EXPECT_EQ(hits[0], cpu.size());
    std::set<std::uint32_t> gpu(hits.begin() + 1,
                                hits.begin() + 1 + std::min<std::uint32_t>(hits[0], max_hits));
    EXPECT_EQ(gpu, cpu);
  }
}

}  // namespace signed_digit_test
