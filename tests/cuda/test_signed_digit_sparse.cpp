// The signed-digit sums of a window whose tables are too big to build in a test (s24: 3.75 GB a
// curve): the table is a sparse mapping laid out by the host's digit plan (tuning::rows), filled
// only at the entries a scalar's signed digits select, with the library's points. A kernel that
// recodes a digit, carries or lays out a row differently reads an entry left zero, and its sum
// differs from the library's multiple.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "curve.hpp"
#include "kyvhash/lib.hpp"
#include "signed_digit_host.hpp"
#include "sparse_tables.hpp"
#include "tables.hpp"
#include "tuning/tuning.hpp"

namespace {

using U4 = kyv::detail::UInt<4>;
using kyv::test_support::SparseTables;

U4 sub(const U4& a, const U4& b) {
  return a + (~b + U4{{1, 0, 0, 0}});
}

std::uint64_t bits(const U4& k, std::uint32_t pos, std::uint32_t width) {
  std::uint64_t v = 0;
  for (std::uint32_t j = 0; j < width && pos + j < 256; ++j) {
    v |= ((k.v[(pos + j) / 64] >> ((pos + j) % 64)) & 1) << j;
  }
  return v;
}

// One entry a scalar reads: its index in the curve's table, and the multiple of 2^bit P there.
struct Read {
  std::uint64_t entry;
  std::uint32_t bit;
  std::uint64_t multiple;
};

// The entries the sum for k reads: k reduced below n, then m = k or n - k (the smaller, below
// 2^255), then digits of each row's width with values above half the range taken as negative and
// carried up, and the top row taking the rest with the carry.
std::vector<Read> reads(const std::vector<tuning::Row>& rows, U4 k) {
  const U4 n = kyv::detail::constants::curve_order;
  if (k >= n) {
    k = sub(k, n);
  }
  const U4 other = sub(n, k);
  const U4 m = other < k ? other : k;
  std::vector<Read> out;
  std::uint64_t start = 0, carry = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bool top = r + 1 == rows.size();
    const std::uint32_t width = top ? 256 - rows[r].bit : rows[r + 1].bit - rows[r].bit;
    const std::uint64_t v = bits(m, rows[r].bit, width) + carry;
    std::uint64_t d = v;
    carry = 0;
    if (!top && v > (1ULL << (width - 1))) {
      d = (1ULL << width) - v;
      carry = 1;
    }
    if (d != 0) {
      out.push_back({start + d - 1, rows[r].bit, d});
    }
    start += rows[r].entries;
  }
  return out;
}

TEST(SignedDigitSparse, SumsReadTheEntriesOfTheirSignedDigits) {
  ASSERT_TRUE(kyvhash::initialize().has_value());
  const auto rows = tuning::rows(tuning::WindowCode{KYV_SIGNED_CODE});
  ASSERT_TRUE(rows.has_value());
  std::uint64_t entries = 0;
  for (const auto& row : *rows) {
    entries += row.entries;
  }
  ASSERT_EQ(entries, signed_digit_host::points_per_curve());

  const U4 n = kyv::detail::constants::curve_order;
  const U4 one{{1, 0, 0, 0}};
  const U4 half{{0, 0, 0, 1ULL << 63}};
  const U4 n_half{{(n.v[0] >> 1) | (n.v[1] << 63), (n.v[1] >> 1) | (n.v[2] << 63),
                   (n.v[2] >> 1) | (n.v[3] << 63), n.v[3] >> 1}};
  // Scalars whose every digit is at the top of its range or just past its middle: the carries
  // run through every row into the top digit.
  U4 tops{}, middles{};
  for (std::size_t r = 0; r + 1 < rows->size(); ++r) {
    const std::uint32_t width = (*rows)[r + 1].bit - (*rows)[r].bit;
    for (std::uint32_t j = 0; j < width; ++j) {
      const std::uint32_t bit = (*rows)[r].bit + j;
      tops.v[bit / 64] |= 1ULL << (bit % 64);
      if (j + 1 == width) {
        middles.v[bit / 64] |= 1ULL << (bit % 64);
      }
    }
    middles.v[(*rows)[r].bit / 64] |= 1ULL << ((*rows)[r].bit % 64);
  }
  std::vector<U4> ks = {U4{},
                        n,
                        sub(n, one),
                        n + one,
                        one,
                        one + one,
                        half,
                        sub(half, one),
                        half + one,
                        n_half,
                        n_half + one,
                        sub(n_half, one),
                        U4{{~0ULL, ~0ULL, ~0ULL, ~0ULL}},
                        tops,
                        middles,
                        sub(n, tops),
                        sub(n, middles)};
  std::mt19937_64 random(124);
  for (int i = 0; i < 16; ++i) {
    ks.push_back(U4{{random(), random(), random(), random()}});
  }

  for (std::uint32_t curve = 0; curve < 4; ++curve) {
    SparseTables table(entries * 8);
    ASSERT_NE(table.get(), nullptr) << "no address space for a sparse mapping";
    for (const U4& k : ks) {
      for (const Read& read : reads(*rows, k)) {
        const auto point = kyvhash::gpu_point(curve, read.bit, read.multiple);
        ASSERT_TRUE(point.has_value()) << point.error();
        std::copy(point->begin(), point->end(), table.get() + 8 * read.entry);
      }
    }
    for (const U4& k : ks) {
      const auto want = kyv::detail::curve_multiply(curve, k);
      const auto got = signed_digit_host::curve_mul(table.get(), k.v);
      EXPECT_TRUE(std::equal(want.x.v.begin(), want.x.v.end(), got.begin()) &&
                  std::equal(want.y.v.begin(), want.y.v.end(), got.begin() + 4))
          << "curve " << curve << ", k " << std::hex << k.v[3] << ' ' << k.v[2] << ' ' << k.v[1]
          << ' ' << k.v[0];
    }
  }
}

}  // namespace
