// Mixed windows (21 bits with 4 wide digits, 23 with 3) on the host build: their tables are
// 8.6 and 30 GB, so the buffer is a sparse mapping filled only where the test scalars read,
// with the library's points (kyvhash_gpu_point).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "curve.hpp"
#include "kernel_host.hpp"
#include "kyvhash/kyvhash.h"
#include "sparse_tables.hpp"
#include "tables.hpp"

namespace {

namespace kh = kyv::kernel_host;
using U4 = kyv::detail::UInt<4>;

using kyv::test_support::SparseTables;

U4 sub(const U4& a, const U4& b) {
  // Two's complement subtraction modulo 2^256. The callers here make sure that a >= b, so the
  // result is the true difference.
  return a + (~b + U4{{1, 0, 0, 0}});
}

TEST(KernelHostMixed, ScalarsReadTheirDigitsEntries) {
  const kh::Build b = kh::build();
  ASSERT_GT(b.wide, 0u);
  const std::uint32_t w = b.window, narrow = b.digits - b.wide;
  // The digit positions below rely on this exact cover; at window 21 with 4 wide digits it is 8 *
  // 21 + 4 * 22 = 256.
  ASSERT_EQ(narrow * w + b.wide * (w + 1), 256u);
  SparseTables tables(b.table_u64);
  ASSERT_NE(tables.get(), nullptr) << "no address space for a sparse mapping";

  const U4 n = kyv::detail::constants::curve_order;
  const U4 one{{1, 0, 0, 0}};
  U4 wide_ones{};  // every wide digit all ones: the last entry of each wide row
  for (std::uint32_t bit = narrow * w; bit < 256; ++bit) {
    wide_ones.v[bit / 64] |= 1ull << (bit % 64);
  }
  wide_ones = wide_ones >= n ? sub(wide_ones, n) + one : wide_ones;  // keep it below n
  std::mt19937_64 rng(41);
  // Covers both sides of the reduction: n + 1 has to act as 1, while 0 and n select no table entry
  // at all.
  std::vector<U4> ks = {one, n + one, U4{}, n, sub(n, one), wide_ones, U4{{0, 0, 0, 1ull << 62}}};
  for (int i = 0; i < 5; ++i) {
    ks.push_back(U4{{rng(), rng(), rng(), rng()}});
  }

  // Fill the entries the scalars select, on every curve.
  for (U4 k : ks) {
    // One subtraction is enough, because 2^256 is less than 2n.
    if (k >= n) {
      k = sub(k, n);
    }
    for (std::uint32_t i = 0; i < b.digits; ++i) {
      const bool is_wide = i >= narrow;
      const std::uint32_t width = is_wide ? w + 1 : w;
      const std::uint32_t pos = is_wide ? narrow * w + (i - narrow) * (w + 1) : i * w;
      // Rows leave out digit 0, so a narrow row has 2^w - 1 entries and a wide one 2^(w+1) - 1,
      // with the narrow rows first. At window 21, digit 9 starts at bit 190 and at entry 8 *
      // 2097151 + 4194303 = 20971511.
      const std::uint64_t start = is_wide ? std::uint64_t{narrow} * ((1ull << w) - 1) +
                                                (i - narrow) * ((1ull << (w + 1)) - 1)
                                          : std::uint64_t{i} * ((1ull << w) - 1);
      std::uint64_t d = 0;
      for (std::uint32_t j = 0; j < width; ++j) {
        // Gathered bit by bit, so a digit may cross a limb boundary: at window 21, digit 3 takes
        // bits 63 to 83.
        d |= ((k.v[(pos + j) / 64] >> ((pos + j) % 64)) & 1) << j;
      }
      // Digit 0 has no entry, and d - 1 would wrap around.
      if (d == 0) {
        continue;
      }
      for (int c = 0; c < 4; ++c) {
        std::uint64_t* e = tables.get() + b.table_curve + (c * b.curve_points + start + d - 1) * 8;
        ASSERT_EQ(kyvhash_gpu_point(c, pos, d, e), 0);
      }
    }
  }

  std::vector<std::uint64_t> in(kh::probe_words * ks.size(), 0), out(in.size(), 0);
  for (std::size_t r = 0; r < ks.size(); ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      // The rotation takes every scalar through all four curves. The scalars go in unreduced, so
      // the kernel has to reduce n and n + 1 itself.
      const U4& k = ks[(r + c) % ks.size()];
      std::copy(k.v.begin(), k.v.end(),
                in.begin() + static_cast<std::ptrdiff_t>(kh::probe_words * r + 4 * c));
    }
  }
  const auto count = static_cast<std::uint32_t>(ks.size());
  kh::launch(count, kh::kyv_probe, tables.get(), in.data(), out.data(), 7u, count);
  for (std::size_t r = 0; r < ks.size(); ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      const auto want = kyv::detail::curve_multiply(c, ks[(r + c) % ks.size()]);
      const std::uint64_t* got = out.data() + kh::probe_words * r + 8 * c;
      EXPECT_EQ((U4{{got[0], got[1], got[2], got[3]}}), want.x)
          << "scalar " << (r + c) % ks.size() << " curve " << c;
      EXPECT_EQ((U4{{got[4], got[5], got[6], got[7]}}), want.y)
          << "scalar " << (r + c) % ks.size() << " curve " << c;
    }
  }
}

}  // namespace
