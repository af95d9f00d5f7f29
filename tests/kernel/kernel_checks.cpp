/*
 * Checks a kernel build, reached through the Device interface, against CPU results. Each check
 * packs its operands into records of W words, runs one numbered probe (or a batch, mix, scan or
 * row launch) and compares the output words with a reference. Modular products are compared with
 * the slow arithmetic defined first, while powers, curve points and hashes are compared with the
 * CPU library. The word offsets in each check are a contract with the probe of that number, so the
 * two must change together. Fixed seeds make every run use the same operands.
 */
#include "kernel_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <set>

#include "curve.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/kyvhash.h"
#include "kyvhash/lib.hpp"
#include "mix.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace kyv::kernel_test {
namespace {

using detail::UInt;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;
constexpr uint32_t W = 32;  // words a probe record
// 2^32 + 977: 2^256 minus this is the field prime of secp256k1.
constexpr uint64_t secp_c = 0x1000003d1;

// --- an independent reference: double-and-add products modulo any p below 2^256 ------------

U4 sub(const U4& a, const U4& b) {
  // Two's complement subtraction, a + ~b + 1, which relies on U4 addition wrapping modulo 2^256.
  // When a < b the result is a - b + 2^256, and addmod depends on that.
  return a + (~b + U4{{1, 0, 0, 0}});
}
U4 modulus256(uint64_t c) {
  // 2^256 - c, lowest limb first. The unsigned 0 - c wraps to 2^64 - c, so c = 189 gives a low
  // limb of 2^64 - 189 under three limbs of ones; c must not be zero.
  return U4{{0 - c, ~0ull, ~0ull, ~0ull}};
}
U4 modulus128(uint64_t c) {
  // 2^128 - c in the same four-limb type, so the references serve both sizes as long as the upper
  // two limbs of the operands are zero.
  return U4{{0 - c, ~0ull, 0, 0}};
}
// A single subtraction is enough only for a < 2p. That holds for any 256-bit value with p = 2^256
// - C, and for any 128-bit value with p = 2^128 - C.
U4 reduce_once(const U4& a, const U4& p) {
  return a >= p ? sub(a, p) : a;
}
// Needs a and b below p, so that the sum is below 2p. `s < a` detects a carry out of 256 bits, and
// the wrapping subtraction then still gives the right value: for a = b = p - 1 with a 256-bit p,
// the sum wraps and the result is p - 2.
U4 addmod(const U4& a, const U4& b, const U4& p) {
  const U4 s = a + b;
  return (s < a || s >= p) ? sub(s, p) : s;
}
// Goes through the bits of b from the top, doubling r and adding a at each set bit. For b = 5,
// binary 101, r becomes a, 2a, then 4a + a. The operands are reduced first because addmod requires
// values below p.
U4 mulmod_ref(U4 a, U4 b, const U4& p) {
  a = reduce_once(a, p);
  b = reduce_once(b, p);
  U4 r{};
  for (int i = 255; i >= 0; --i) {
    r = addmod(r, r, p);
    if ((b.v[i / 64] >> (i % 64)) & 1) {
      r = addmod(r, a, p);
    }
  }
  return r;
}
uint64_t mulmod64_ref(uint64_t a, uint64_t b, uint64_t c) {
  // The subtraction happens in 64 bits and wraps to 2^64 - c before widening; widened first, it
  // would give 2^128 - c.
  const auto p = static_cast<unsigned __int128>(0 - c);
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % p);
}

U4 at(const std::vector<uint64_t>& v, std::size_t i) {
  return U4{{v[i], v[i + 1], v[i + 2], v[i + 3]}};
}
void put(std::vector<uint64_t>& v, std::size_t i, const U4& a) {
  std::copy(a.v.begin(), a.v.end(), v.begin() + static_cast<std::ptrdiff_t>(i));
}

U4 random_u4(std::mt19937_64& rng) {
  return U4{{rng(), rng(), rng(), rng()}};
}

// Interesting operands modulo p = 2^(64L) - C: the edges, then random ones.
std::vector<U4> operands256(uint64_t c, std::mt19937_64& rng) {
  const U4 p = modulus256(c);
  // The operands p, p + 1 and all ones are deliberately not reduced: the kernel must accept any
  // 256-bit value. With the 24 random ones the list has 32 entries.
  std::vector<U4> v = {U4{},
                       U4{{1, 0, 0, 0}},
                       sub(p, U4{{1, 0, 0, 0}}),
                       p,
                       p + U4{{1, 0, 0, 0}},
                       U4{{~0ull, ~0ull, ~0ull, ~0ull}},
                       U4{{0, 0, 0, 1ull << 63}},
                       U4{{c, 0, 0, 0}}};
  for (int i = 0; i < 24; ++i) {
    v.push_back(random_u4(rng));
  }
  return v;
}

constexpr std::array<uint64_t, 3> c256 = {189, 36113, secp_c};

}  // namespace

// Builds the table words for a curve window and a digit width of the 256-bit powers. Width 8 takes
// the library's complete set; any other width takes power tables of that width and appends the
// curve parts. A failure to make the tables is reported to the test and gives an empty vector.
std::vector<uint64_t> tables_for(uint32_t window, uint32_t pow256_bits) {
  if (pow256_bits == 8) {
    auto t = kyvhash::gpu_tables(window);
    if (!t) {
      ADD_FAILURE() << t.error();
      return {};
    }
    return *t;
  }
  auto power = kyvhash::gpu_power_tables_bits(pow256_bits);
  if (!power) {
    ADD_FAILURE() << power.error();
    return {};
  }
  std::vector<uint64_t> t = *power;
  // The size of part 1 is used for all four curve parts, which are appended in the order 1 to 4.
  const uint64_t part = kyvhash_gpu_part_u64(window, 1);
  for (int curve = 1; curve <= 4; ++curve) {
    const std::size_t at_word = t.size();
    // Resizing may move the storage, so the write position is kept as an index and t.data() is
    // taken afterwards.
    t.resize(at_word + part);
    // EXPECT and not ASSERT: the fatal form can only be used in functions that return void.
    EXPECT_EQ(kyvhash_gpu_table_part(window, curve, t.data() + at_word, part), 0);
  }
  return t;
}

// The seed fixes the sequence, and a larger count only extends it: the first headers stay the
// same.
std::vector<std::array<uint8_t, 80>> random_headers(uint32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::array<uint8_t, 80>> out(count);
  for (auto& h : out) {
    for (auto& b : h) {
      b = static_cast<uint8_t>(rng());
    }
  }
  return out;
}

// Covers products, squares and reductions on 256, 64 and 128 bits, with the operands concentrated
// around the modulus, where a lost carry or a missing final subtraction shows.
void check_modular_arithmetic(Device& device) {
  std::mt19937_64 rng(11);
  // 256 bits: product, square and canonical form for every modulus.
  for (uint64_t c : c256) {
    const std::vector<U4> ops = operands256(c, rng);
    std::vector<uint64_t> in(W * ops.size() * ops.size() / 4 + W * ops.size(), 0);
    std::vector<std::pair<U4, U4>> pairs;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      // Each operand meets the 8 of the 32 whose index is the same modulo 4, giving 256 pairs
      // instead of 1024. Operand 5 meets 1, 5, 9 and so on to 29, so each operand is also paired
      // with itself.
      for (std::size_t j = i % 4; j < ops.size(); j += 4) {
        pairs.emplace_back(ops[i], ops[j]);
      }
    }
    in.assign(W * pairs.size(), 0);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      put(in, W * k, pairs[k].first);
      put(in, W * k + 4, pairs[k].second);
      in[W * k + 8] = c;
    }
    // Probe 2 reads a at word 0, b at word 4 and C at word 8. It returns a * b, a * a and the
    // canonical form of a at words 0, 4 and 8.
    const auto out = device.probe(2, in);
    const U4 p = modulus256(c);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const auto& [a, b] = pairs[k];
      EXPECT_EQ(at(out, W * k), mulmod_ref(a, b, p)) << "C " << c << " pair " << k;
      EXPECT_EQ(at(out, W * k + 4), mulmod_ref(a, a, p)) << "C " << c << " pair " << k;
      EXPECT_EQ(at(out, W * k + 8), reduce_once(a, p)) << "C " << c << " pair " << k;
    }
  }
  // (p - 1)^2 = 1 for every modulus.
  for (uint64_t c : c256) {
    // A known answer that does not depend on mulmod_ref: p - 1 is -1, and its square is 1.
    std::vector<uint64_t> in(W, 0);
    put(in, 0, sub(modulus256(c), U4{{1, 0, 0, 0}}));
    put(in, 4, sub(modulus256(c), U4{{1, 0, 0, 0}}));
    in[8] = c;
    EXPECT_EQ(at(device.probe(2, in), 0), (U4{{1, 0, 0, 0}})) << "C " << c;
  }
  // The canonical test on 2, 4 and 8 words (norm_w) where it decides: p - 1, p and p + 1, all
  // ones, and the low 64 bits at and past 2^64 - C (their own test's edge) below p.
  for (uint32_t n : {2u, 4u, 8u}) {
    for (uint64_t c : {uint64_t{59}, uint64_t{189}, uint64_t{36113}, secp_c}) {
      // Of these constants only secp_c exceeds 16 bits, and it is tried on 8 words alone.
      if (c > 0xffff && n != 8) {
        continue;
      }
      const U4 p = n == 8 ? modulus256(c) : n == 4 ? modulus128(c) : U4{{0 - c, 0, 0, 0}};
      const U4 one{{1, 0, 0, 0}};
      // p + (C - 1) is the largest value that fits in n words, all ones; reduced it is C - 1.
      std::vector<U4> xs = {sub(p, one), p, p + one, p + U4{{c - 1, 0, 0, 0}}, U4{}};
      for (uint64_t low : {0 - c, 0 - c + 1, ~uint64_t{0}}) {
        // On 2 words the low limb is the whole number, so these values would not lie below p. On 4
        // or 8 words the limbs above keep them below p, and they must come back unchanged although
        // their low limb alone looks like one to reduce.
        if (n > 2) {
          xs.push_back(U4{{low, 0, 0, 0}});
          xs.push_back(U4{{low, 5, 0, 0}});
        }
        if (n == 8) {
          xs.push_back(U4{{low, ~0ull, 0, 0}});
          xs.push_back(U4{{low, ~0ull, ~0ull, ~0ull >> 1}});
        }
      }
      std::vector<uint64_t> in(W * xs.size(), 0);
      for (std::size_t k = 0; k < xs.size(); ++k) {
        put(in, W * k, xs[k]);
        in[W * k + 8] = c;
        in[W * k + 9] = n;
      }
      // Probe 12 takes C at word 8 and the number of 32-bit words at word 9, and leaves the
      // canonical value at word 24.
      const auto out = device.probe(12, in);
      for (std::size_t k = 0; k < xs.size(); ++k) {
        EXPECT_EQ(at(out, W * k + 24), reduce_once(xs[k], p))
            << "norm_w on " << n << " words, C " << c << " case " << k;
      }
    }
  }
  // 64 and 128 bits.
  for (uint64_t c : {59ull, 1469ull, 159ull, 15449ull}) {
    const U4 p = modulus128(c);
    std::vector<std::array<uint64_t, 4>> cases = {{0, 0, 0, 0},
                                                  {1, 0, 1, 0},
                                                  {0 - c - 1, ~0ull, 0 - c - 1, ~0ull},
                                                  {0 - c, ~0ull, 2, 0},
                                                  {~0ull, ~0ull, ~0ull, ~0ull},
                                                  {0 - c - 1, 0, 0 - c - 1, 0},
                                                  {~0ull, 0, ~0ull, 0}};
    for (int i = 0; i < 40; ++i) {
      cases.push_back({rng(), rng(), rng(), rng()});
    }
    std::vector<uint64_t> in(W * cases.size(), 0);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      std::copy(cases[k].begin(), cases[k].end(), in.begin() + static_cast<std::ptrdiff_t>(W * k));
      in[W * k + 8] = c;
    }
    // The same four words serve two probes. Probe 0 multiplies word 0 by word 1 modulo 2^64 - C;
    // probe 1 multiplies the 128-bit values in words 0-1 and 2-3 modulo 2^128 - C.
    const auto out64 = device.probe(0, in);
    const auto out128 = device.probe(1, in);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const auto& x = cases[k];
      EXPECT_EQ(out64[W * k], mulmod64_ref(x[0], x[1], c)) << "C " << c << " case " << k;
      // Adding c with wraparound subtracts 2^64 - c. With c = 59, the input 2^64 - 1 becomes 58
      // and 2^64 - 59 becomes 0.
      EXPECT_EQ(out128[W * k + 4], x[0] >= 0 - c ? x[0] + c : x[0]) << "C " << c;
      const U4 want = mulmod_ref(U4{{x[0], x[1], 0, 0}}, U4{{x[2], x[3], 0, 0}}, p);
      EXPECT_EQ(out128[W * k], want.v[0]) << "C " << c << " case " << k;
      EXPECT_EQ(out128[W * k + 1], want.v[1]) << "C " << c << " case " << k;
      const U4 norm = reduce_once(U4{{x[0], x[1], 0, 0}}, p);
      EXPECT_EQ(out128[W * k + 2], norm.v[0]);
      EXPECT_EQ(out128[W * k + 3], norm.v[1]);
    }
  }
}

// Checks the routines that work on two independent products at once. The extreme operands appear
// in the first pair, in the second and in both, so that a carry in one half that disturbs the
// other is noticed.
void check_paired_products(Device& device) {
  std::mt19937_64 rng(12);
  const U4 ones{{~0ull, ~0ull, ~0ull, ~0ull}};
  for (uint64_t c : {189ull, 36113ull}) {
    const U4 p = modulus256(c);
    // Operands near 2^256 - 1 make the first fold carry out of word 1 (the fix-up path).
    std::vector<std::array<U4, 4>> cases = {{ones, ones, random_u4(rng), random_u4(rng)},
                                            {random_u4(rng), random_u4(rng), ones, ones},
                                            {ones, sub(ones, U4{{5, 0, 0, 0}}), ones, p}};
    for (int i = 0; i < 20; ++i) {
      cases.push_back({random_u4(rng), random_u4(rng), random_u4(rng), random_u4(rng)});
    }
    std::vector<uint64_t> in(W * cases.size(), 0);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      put(in, W * k, cases[k][0]);
      put(in, W * k + 4, cases[k][1]);
      in[W * k + 8] = c;
      put(in, W * k + 9, cases[k][2]);
      put(in, W * k + 13, cases[k][3]);
    }
    // Probe 3 reads the first pair at words 0 and 4, C at word 8 and the second pair at words 9
    // and 13, since C sits between them.
    const auto out = device.probe(3, in);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const auto& x = cases[k];
      const U4 ab = mulmod_ref(x[0], x[1], p), cd = mulmod_ref(x[2], x[3], p);
      // The lazy results only have to be congruent to the product and may be p or more, so they
      // are reduced before the comparison. The results from word 8 on must already be canonical.
      EXPECT_EQ(reduce_once(at(out, W * k), p), ab) << "lazy, C " << c << " case " << k;
      EXPECT_EQ(reduce_once(at(out, W * k + 4), p), cd) << "lazy, C " << c << " case " << k;
      EXPECT_EQ(at(out, W * k + 8), ab) << "C " << c << " case " << k;
      EXPECT_EQ(at(out, W * k + 12), cd) << "C " << c << " case " << k;
      EXPECT_EQ(at(out, W * k + 16), mulmod_ref(x[0], x[0], p)) << "C " << c << " case " << k;
      EXPECT_EQ(at(out, W * k + 20), mulmod_ref(x[2], x[2], p)) << "C " << c << " case " << k;
    }
  }
}

// Compares the fixed-base powers with the CPU's exp64, exp128 and exp256. Each exponent is run
// through the paired (x2) and the single routine, and both must match the same reference.
void check_powers(Device& device) {
  std::mt19937_64 rng(13);
  std::vector<std::array<U4, 2>> cases = {
      {U4{}, U4{{1, 0, 0, 0}}},
      {U4{{0 - 59ull - 1, ~0ull, ~0ull, ~0ull}}, U4{{0 - 159ull - 1, ~0ull, 0, 0}}},
      {U4{{~0ull, ~0ull, ~0ull, ~0ull}}, modulus256(189)}};
  for (int i = 0; i < 6; ++i) {
    cases.push_back({random_u4(rng), random_u4(rng)});
  }
  std::vector<uint64_t> in(W * cases.size(), 0);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    put(in, W * k, cases[k][0]);
    put(in, W * k + 4, cases[k][1]);
  }
  const auto out = device.probe(4, in);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const U4& a = cases[k][0];
    const U4& b = cases[k][1];
    const auto* r = out.data() + W * k;
    // The 256 bits of a are reused for the smaller sizes: j = 0 takes word 0 as the 64-bit
    // exponent and words 0-1 as the 128-bit one, j = 1 takes word 1 and words 2-3.
    for (int j = 0; j < 2; ++j) {
      const uint64_t e = detail::exp64(UInt<1>{{a.v[j]}}).v[0];
      EXPECT_EQ(r[j], e) << "expfix64x2, case " << k;
      EXPECT_EQ(r[2 + j], e) << "expfix64, case " << k;
      const UInt<2> x{{a.v[2 * j], a.v[2 * j + 1]}};
      const UInt<2> f = detail::exp128(x);
      EXPECT_EQ(r[4 + 2 * j], f.v[0]) << "expfix128x2, case " << k;
      EXPECT_EQ(r[5 + 2 * j], f.v[1]) << "expfix128x2, case " << k;
      EXPECT_EQ(r[8 + 2 * j], f.v[0]) << "expfix128, case " << k;
      EXPECT_EQ(r[9 + 2 * j], f.v[1]) << "expfix128, case " << k;
    }
    EXPECT_EQ(at(out, W * k + 12), detail::exp256(a)) << "expfix256x2, case " << k;
    EXPECT_EQ(at(out, W * k + 16), detail::exp256(b)) << "expfix256x2, case " << k;
    EXPECT_EQ(at(out, W * k + 20), detail::exp256(a)) << "expfix256, case " << k;
    EXPECT_EQ(at(out, W * k + 24), detail::exp256(b)) << "expfix256, case " << k;
  }
}

// Checks the powers read from tables, and the splitting of an exponent into digits. pow256_bits
// must be the width the device's tables were built with, because it sets the digits expected here;
// the CPU's own tables give the reference powers.
void check_table_powers(Device& device, uint32_t pow256_bits) {
  const detail::Tables& t = detail::tables();
  std::mt19937_64 rng(14);
  std::vector<std::array<uint64_t, 20>> cases = {
      {}, {~0ull, ~0ull, ~0ull, 0, ~0ull, ~0ull, ~0ull, ~0ull, 0, 0, 0, 0, 1, 0, 0, 1ull << 63}};
  for (int i = 0; i < 8; ++i) {
    std::array<uint64_t, 20> c{};
    for (auto& w : c) {
      w = rng();
    }
    cases.push_back(c);
  }
  std::vector<uint64_t> in(W * cases.size(), 0);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // Only the first 16 words enter the record: the 64-bit exponent at word 0, the 128-bit one at
    // words 1-2 and the two 256-bit ones at words 4 and 12. In the second case the last of these
    // is 2^255 + 1, with just the lowest and the highest bit set.
    std::copy(cases[k].begin(), cases[k].begin() + 16,
              in.begin() + static_cast<std::ptrdiff_t>(W * k));
  }
  const auto out = device.probe(5, in);
  // Rounded up, as the last digit may be short: width 8 gives 32 rows and width 12 gives 22.
  const uint32_t rows = (256 + pow256_bits - 1) / pow256_bits;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto* a = in.data() + W * k;
    const auto* r = out.data() + W * k;
    EXPECT_EQ(r[0], t.pow64(UInt<1>{{a[0]}}).v[0]) << "powtab64, case " << k;
    const UInt<2> p128 = t.pow128(UInt<2>{{a[1], a[2]}});
    EXPECT_EQ(r[1], p128.v[0]) << "powtab128, case " << k;
    EXPECT_EQ(r[2], p128.v[1]) << "powtab128, case " << k;
    const U4 e = at(in, W * k + 4), f = at(in, W * k + 12);
    EXPECT_EQ(at(out, W * k + 4), t.pow256(e)) << "powtab256x2, case " << k;
    EXPECT_EQ(at(out, W * k + 8), t.pow256(f)) << "powtab256x2, case " << k;
    EXPECT_EQ(at(out, W * k + 12), t.pow256(e)) << "powtab256, case " << k;
    EXPECT_EQ(at(out, W * k + 16), t.pow256(f)) << "powtab256, case " << k;
    // Words 20 to 31 of a record have room for 12 digits, so the top 12 are checked. With 32 rows
    // these are digits 20 to 31.
    const uint32_t start = rows > 12 ? rows - 12 : 0;
    for (uint32_t i = start; i < rows; ++i) {
      uint64_t d = 0;
      // Stops at bit 256, which cuts the top digit short: at width 12, digit 21 starts at bit 252
      // and has 4 bits.
      for (uint32_t b = 0; b < pow256_bits && i * pow256_bits + b < 256; ++b) {
        const uint32_t bit = i * pow256_bits + b;
        d |= ((e.v[bit / 64] >> (bit % 64)) & 1) << b;
      }
      EXPECT_EQ(r[20 + i - start], d) << "pow_digit " << i << ", case " << k;
    }
  }
}

// Checks inversion modulo the secp256k1 prime and modulo 2^256 - 36113. Each is computed in three
// ways that must agree, and then compared with a reference.
void check_inversion(Device& device) {
  std::mt19937_64 rng(15);
  const U4 secp = modulus256(secp_c), f256 = modulus256(36113);
  const U4 one{{1, 0, 0, 0}};
  // The order of the first entries matters: the fixed-point checks at the end address records 1,
  // 2, 3 and 5 by position.
  std::vector<U4> xs = {U4{},
                        one,
                        sub(secp, one),
                        sub(f256, one),
                        f256,
                        f256 + one,
                        U4{{~0ull, ~0ull, ~0ull, ~0ull}},
                        U4{{2, 0, 0, 0}}};
  for (int i = 0; i < 40; ++i) {
    xs.push_back(random_u4(rng));
  }
  std::vector<uint64_t> in(W * xs.size(), 0);
  for (std::size_t k = 0; k < xs.size(); ++k) {
    put(in, W * k, xs[k]);
  }
  const auto out = device.probe(6, in);
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const U4& x = xs[k];
    // secp256k1: defined for canonical inputs.
    if (x < secp) {
      const U4 inv = at(out, W * k);
      EXPECT_EQ(inv, at(out, W * k + 4)) << "early stop, case " << k;
      EXPECT_EQ(inv, at(out, W * k + 8)) << "Fermat, case " << k;
      // Multiplying back must give 1. Zero has no inverse and its product is 0, so for that record
      // the agreement of the three routines is what counts.
      EXPECT_EQ(mulmod_ref(x, inv, secp), x == U4{} ? U4{} : one) << "case " << k;
    }
    // Outside the range test above, because this inversion is expected to take any 256-bit input,
    // including f256 itself and values beyond it.
    const U4 inv = at(out, W * k + 12);
    EXPECT_EQ(inv, detail::inverse256(x)) << "inv_f256, case " << k;
    EXPECT_EQ(inv, at(out, W * k + 16)) << "early stop, case " << k;
    EXPECT_EQ(inv, at(out, W * k + 20)) << "Fermat, case " << k;
  }
  // Fixed points of the edge values.
  EXPECT_EQ(at(out, W * 1), one);
  // p - 1 is -1 and thus its own inverse, for either modulus.
  EXPECT_EQ(at(out, W * 2), sub(secp, one));
  EXPECT_EQ(at(out, W * 3 + 12), sub(f256, one));
  EXPECT_EQ(at(out, W * 5 + 12), one);  // 2^256 - 36112 is 1
}

// Goes from field operations (probe 10) through single point additions (probe 9) to pairs of
// additions that share one inversion (probe 14). The group law's special cases are spelled out in
// the last two.
void check_field_and_points(Device& device) {
  std::mt19937_64 rng(16);
  const U4 p = modulus256(secp_c);
  const U4 one{{1, 0, 0, 0}};
  // Besides the edges of p: a sum whose carry goes on out of limb 0 once C is added, and a
  // difference whose borrow goes on out of it once C is taken off.
  std::vector<std::array<U4, 2>> cases = {{sub(p, one), one},
                                          {U4{}, one},
                                          {sub(p, one), sub(p, one)},
                                          {sub(p, one), U4{{1, 1, 0, 0}}},
                                          {U4{}, U4{{0, 1, 0, 0}}}};
  for (int i = 0; i < 16; ++i) {
    // Reduced, because addmod is only correct for operands below p.
    cases.push_back({reduce_once(random_u4(rng), p), reduce_once(random_u4(rng), p)});
  }
  std::vector<uint64_t> in(W * cases.size(), 0);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    put(in, W * k, cases[k][0]);
    put(in, W * k + 4, cases[k][1]);
  }
  const auto out = device.probe(10, in);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [a, b] = cases[k];
    EXPECT_EQ(at(out, W * k), addmod(a, b, p)) << "fadd, case " << k;
    // The expected difference is a + (p - b). For b = 0 the term p - b is p itself, which addmod
    // must not be given, so 0 takes its place.
    EXPECT_EQ(at(out, W * k + 4), addmod(a, sub(p, b) == p ? U4{} : sub(p, b), p))
        << "fsub, case " << k;
    EXPECT_EQ(at(out, W * k + 8), mulmod_ref(a, b, p)) << "fmul, case " << k;
    EXPECT_EQ(at(out, W * k + 12), mulmod_ref(a, a, p)) << "fsq, case " << k;
  }
  // P + P is the doubling, P + (-P) the point at infinity, P + 2P is 3P.
  const detail::Point p1 = detail::curve_multiply(0, one);
  const detail::Point p2 = detail::curve_multiply(0, U4{{2, 0, 0, 0}});
  const detail::Point p3 = detail::curve_multiply(0, U4{{3, 0, 0, 0}});
  // The negative of a point has the same x and the y coordinate p - y.
  const U4 neg_y = sub(p, p1.y);
  std::vector<uint64_t> pin(3 * W, 0);
  for (int k = 0; k < 3; ++k) {
    put(pin, W * k, p1.x);
    put(pin, W * k + 4, p1.y);
  }
  // The second point starts at word 9, not 8. The three records hold P + P, P + (-P) and P + 2P.
  put(pin, 9, p1.x);
  put(pin, 13, p1.y);
  put(pin, W + 9, p1.x);
  put(pin, W + 13, neg_y);
  put(pin, 2 * W + 9, p2.x);
  put(pin, 2 * W + 13, p2.y);
  // Word 8 of a result of probe 9 is 1 for the point at infinity and 0 for an ordinary point.
  // Probe 14 below uses the opposite sense.
  const auto pout = device.probe(9, pin);
  EXPECT_EQ(pout[8], 0u);
  EXPECT_EQ(at(pout, 0), p2.x);
  EXPECT_EQ(at(pout, 4), p2.y);
  EXPECT_EQ(pout[W + 8], 1u) << "P + (-P) is the point at infinity";
  EXPECT_EQ(pout[2 * W + 8], 0u);
  EXPECT_EQ(at(pout, 2 * W), p3.x);
  EXPECT_EQ(at(pout, 2 * W + 4), p3.y);

  // The same joins as one pair of a level of affine sums, and those with a point absent (a
  // digit 0): each rare join puts its own denominator into the shared inversion.
  struct Pair {
    const char* name;
    const detail::Point* p;  // nullptr: absent
    const detail::Point* q;
    const detail::Point* want;  // nullptr: no point
  };
  const detail::Point minus_p1{p1.x, neg_y};
  const Pair pairs[] = {
      {"P + 2P", &p1, &p2, &p3},
      {"2P + P", &p2, &p1, &p3},
      {"P + P", &p1, &p1, &p2},
      {"P + (-P)", &p1, &minus_p1, nullptr},
      {"none + 2P", nullptr, &p2, &p2},
      {"P + none", &p1, nullptr, &p1},
      {"none + none", nullptr, nullptr, nullptr},
  };
  const std::size_t count = std::size(pairs);
  // Words 8 and 17 say whether the first and the second point are present. An absent point keeps
  // flag and coordinates at zero.
  std::vector<uint64_t> lin(count * W, 0);
  for (std::size_t k = 0; k < count; ++k) {
    if (pairs[k].p != nullptr) {
      put(lin, W * k, pairs[k].p->x);
      put(lin, W * k + 4, pairs[k].p->y);
      lin[W * k + 8] = 1;
    }
    if (pairs[k].q != nullptr) {
      put(lin, W * k + 9, pairs[k].q->x);
      put(lin, W * k + 13, pairs[k].q->y);
      lin[W * k + 17] = 1;
    }
  }
  const auto lout = device.probe(14, lin);
  for (std::size_t k = 0; k < count; ++k) {
    const Pair& c = pairs[k];
    // Here 1 means that the sum is a point. Without one the coordinates are not compared.
    EXPECT_EQ(lout[W * k + 8], c.want != nullptr ? 1u : 0u) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(at(lout, W * k), c.want->x) << c.name;
      EXPECT_EQ(at(lout, W * k + 4), c.want->y) << c.name;
    }
  }
}

// Checks scalar multiplication on the four curves against the CPU, with scalars chosen around the
// group order and the digit boundaries. `window` must be the one the device's tables were built
// with, or the boundary cases lose their meaning.
void check_curve(Device& device, uint32_t window) {
  std::mt19937_64 rng(17);
  const U4 n = detail::constants::curve_order;
  const U4 one{{1, 0, 0, 0}};
  const uint32_t digits = (256 + window - 1) / window;
  U4 top{};  // only the top digit: 1 at its lowest bit
  // The lowest bit of the top digit: window 12 has 22 digits, so it is bit 252; window 16 has 16
  // digits and bit 240.
  const uint32_t top_bit = window * (digits - 1);
  top.v[top_bit / 64] = 1ull << (top_bit % 64);
  U4 pow_w{};
  // 2^window: digit 0 is zero and digit 1 is one, so the sum has to begin with an absent term.
  pow_w.v[window / 64] = 1ull << (window % 64);
  std::vector<U4> ks = {U4{},  n,   n + one,     one,
                        pow_w, top, sub(n, one), U4{{~0ull, ~0ull, ~0ull, ~0ull}}};
  for (int i = 0; i < 8; ++i) {
    ks.push_back(random_u4(rng));
  }
  // curve_mul4: scalar j goes to every curve in turn, so each table sees every scalar.
  std::vector<uint64_t> in(W * ks.size(), 0);
  for (std::size_t k = 0; k < ks.size(); ++k) {
    for (int c = 0; c < 4; ++c) {
      // Four words a scalar, and curve c of record k gets scalar k + c, wrapping at the end of the
      // list.
      put(in, W * k + 4 * c, ks[(k + static_cast<std::size_t>(c)) % ks.size()]);
    }
    // Word 16 names the curve for probe 8, which multiplies just the first scalar of the record.
    in[W * k + 16] = k % 4;
  }
  const auto out = device.probe(7, in);
  const auto single = device.probe(8, in);
  for (std::size_t k = 0; k < ks.size(); ++k) {
    for (uint32_t c = 0; c < 4; ++c) {
      const U4& scalar = ks[(k + c) % ks.size()];
      const detail::Point want = detail::curve_multiply(c, scalar);
      // The results fill the record: eight words a curve, x and then y.
      EXPECT_EQ(at(out, W * k + 8 * c), want.x)
          << "curve " << c << ", scalar " << (k + c) % ks.size();
      EXPECT_EQ(at(out, W * k + 8 * c + 4), want.y)
          << "curve " << c << ", scalar " << (k + c) % ks.size();
    }
    const detail::Point want = detail::curve_multiply(static_cast<uint32_t>(k % 4), ks[k]);
    EXPECT_EQ(at(single, W * k), want.x) << "curve_mul, scalar " << k;
    EXPECT_EQ(at(single, W * k + 4), want.y) << "curve_mul, scalar " << k;
  }
  // The first record holds k = 0 on curve 0 and k = n on curve 1: the invalid point, while the
  // other two products of the same call stay exact (checked above).
  EXPECT_EQ(at(out, 0), detail::constants::INVALID_POINT_x);
  // Word 12 is the y of curve 1 (8 * 1 + 4), whose scalar in record 0 is n.
  EXPECT_EQ(at(out, 12), detail::constants::INVALID_POINT_y);
}

// Checks the complete hash and the mixing step on whole inputs, then the byte order of the output
// on its own, so that a wrong order can be told from wrong arithmetic.
void check_mix_and_hash(Device& device, uint32_t random_count) {
  // KYVHash of the node's vectors and random headers, with surplus work items.
  std::vector<std::array<uint8_t, 80>> headers;
  std::vector<std::array<uint8_t, 32>> want;
  for (const auto& v : kyvhash::header_vectors()) {
    headers.push_back(v.header);
    want.push_back(v.digest);
  }
  // The failure messages below call indices 0 and 1 the node's vectors, which holds only for
  // exactly two.
  ASSERT_EQ(headers.size(), 2u);
  for (const auto& h : random_headers(random_count, 21)) {
    headers.push_back(h);
    want.push_back(kyv::kyvhash(h.data(), h.size()));
  }
  std::vector<uint8_t> in;
  for (const auto& h : headers) {
    in.insert(in.end(), h.begin(), h.end());
  }
  const uint32_t count = static_cast<uint32_t>(headers.size());
  const auto out = device.batch(in, count + 3);
  ASSERT_EQ(out.size(), 32u * (count + 3));
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_TRUE(std::equal(want[i].begin(), want[i].end(), out.begin() + 32 * i))
        << (i < 2 ? "the node's vector " : "random header ") << i;
  }
  // The device must fill its output with 0xA5 before the launch; the last three slots, 96 bytes,
  // have to keep that value.
  EXPECT_TRUE(std::all_of(out.begin() + 32 * count, out.end(), [](uint8_t b) { return b == 0xA5; }))
      << "surplus work items wrote";

  // KYVMix of zeros, ones and random inputs.
  std::vector<std::array<uint8_t, 64>> inputs(2);
  inputs[0].fill(0);
  inputs[1].fill(0xff);
  std::mt19937 rng(22);
  for (uint32_t i = 0; i < random_count; ++i) {
    std::array<uint8_t, 64> x;
    for (auto& b : x) {
      b = static_cast<uint8_t>(rng());
    }
    inputs.push_back(x);
  }
  std::vector<uint8_t> min;
  for (const auto& x : inputs) {
    min.insert(min.end(), x.begin(), x.end());
  }
  const uint32_t mcount = static_cast<uint32_t>(inputs.size());
  const auto mout = device.mix(min, mcount + 1);
  for (uint32_t i = 0; i < mcount; ++i) {
    const auto ref = detail::mix512(inputs[i].data(), 0);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), mout.begin() + 32 * i)) << "KYVMix input " << i;
  }
  EXPECT_TRUE(
      std::all_of(mout.begin() + 32 * mcount, mout.end(), [](uint8_t b) { return b == 0xA5; }));

  // The output order: top limb 1, the rest 0, gives 00 .. 01 and 24 zero bytes.
  std::vector<uint64_t> pin(W, 0);
  pin[3] = 1;
  const auto pout = device.probe(11, pin);
  std::array<uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) {
    // Unpacks each word from its low byte. The expected 1 at byte 7 is therefore the top byte of
    // word 0: the highest limb comes first, with its bytes in big-endian order.
    bytes[i] = static_cast<uint8_t>(pout[i / 8] >> (8 * (i % 8)));
  }
  std::array<uint8_t, 32> expect{};
  expect[7] = 1;
  EXPECT_EQ(bytes, expect);
}

namespace {
// Reads each group of 8 bytes as a little-endian limb: byte 0 is the lowest byte of limb 0 and
// byte 31 the highest of limb 3. The scan compares hash and target in this form.
std::array<uint64_t, 4> limbs_of(const std::array<uint8_t, 32>& hash) {
  std::array<uint64_t, 4> t{};
  for (int i = 0; i < 4; ++i) {
    for (int b = 7; b >= 0; --b) {
      t[i] = (t[i] << 8) | hash[8 * i + b];
    }
  }
  return t;
}
std::array<uint8_t, 32> cpu_hash(const std::array<uint8_t, 76>& prefix, uint32_t nonce) {
  std::array<uint8_t, 80> h;
  std::copy(prefix.begin(), prefix.end(), h.begin());
  for (int i = 0; i < 4; ++i) {
    // The nonce fills the last four bytes of the header, low byte first.
    h[76 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  }
  return kyv::kyvhash(h.data(), h.size());
}
}  // namespace

// Checks the nonce search: the hit counter and list, the exact boundary of the target comparison,
// and the set of hits against the CPU.
void check_scan(Device& device) {
  std::array<uint8_t, 76> prefix;
  const auto headers = random_headers(4, 31);
  std::copy(headers[0].begin(), headers[0].begin() + 76, prefix.begin());
  const std::array<uint64_t, 4> ones = {~0ull, ~0ull, ~0ull, ~0ull};

  // Every nonce a hit: the counter counts all, the list holds 64 distinct nonces of the range;
  // the surplus work items add nothing.
  {
    const uint32_t start = 0x01020304, count = 80;
    const auto hits = device.scan(prefix, start, count, ones, 64, count + 16);
    ASSERT_EQ(hits.size(), 65u);
    // The counter goes on past the 64 slots of the list, so it can exceed the number of nonces
    // stored.
    EXPECT_EQ(hits[0], count);
    // The set drops repeats, so 64 elements mean 64 different nonces. A slot left at zero would
    // fall below `start` and fail the range test.
    std::set<uint32_t> seen(hits.begin() + 1, hits.end());
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_GE(*seen.begin(), start);
    EXPECT_LT(*seen.rbegin(), start + count);
  }
  // A hash equal to the target is a hit; one below it is not.
  {
    const uint32_t nonce = 77;
    // Using the hash itself as the target puts the comparison on its edge, where only equality
    // decides.
    auto t = limbs_of(cpu_hash(prefix, nonce));
    auto hits = device.scan(prefix, nonce, 1, t, 64, 1);
    EXPECT_EQ(hits[0], 1u);
    EXPECT_EQ(hits[1], nonce);
    // One less (the lowest limb may be zero: borrow through).
    for (auto& limb : t) {
      // The test sees the value before the decrement. A zero limb wraps to all ones and the borrow
      // moves to the next limb; the first nonzero limb ends it. Limbs 0, 5 become 2^64 - 1, 4.
      if (limb-- != 0) {
        break;
      }
    }
    hits = device.scan(prefix, nonce, 1, t, 64, 1);
    EXPECT_EQ(hits[0], 0u);
  }
  // Random prefixes with a 1-in-8 target: exactly the CPU's hit set.
  const std::array<uint64_t, 4> eighth = {~0ull, ~0ull, ~0ull, ~0ull >> 3};
  for (int k = 1; k < 4; ++k) {
    std::copy(headers[k].begin(), headers[k].begin() + 76, prefix.begin());
    // With the top three bits of the target clear, about 3 of the 24 nonces hit, and even 24 would
    // fit in the list.
    const uint32_t start = 1000u * static_cast<uint32_t>(k), count = 24;
    const auto hits = device.scan(prefix, start, count, eighth, 64, count);
    std::set<uint32_t> cpu;
    for (uint32_t i = 0; i < count; ++i) {
      const auto h = limbs_of(cpu_hash(prefix, start + i));
      // Limb 3 is the most significant, so the limbs are compared in reverse. Together with the
      // equality this is hash <= target.
      if (std::lexicographical_compare(h.rbegin(), h.rend(), eighth.rbegin(), eighth.rend()) ||
          h == eighth) {
        cpu.insert(start + i);
      }
    }
    // Must be fatal: hits[0] sets the end of the range read next, and a wrong count could run past
    // the vector.
    ASSERT_EQ(hits[0], cpu.size()) << "prefix " << k;
    EXPECT_EQ(std::set<uint32_t>(hits.begin() + 1, hits.begin() + 1 + hits[0]), cpu)
        << "prefix " << k;
  }
}

// Builds rows of curve table entries on the device and compares them with the library's row. Each
// count is tried with several launch sizes, which must not change the result.
void check_row_builder(Device& device, const std::vector<uint32_t>& counts,
                       const std::vector<uint32_t>& launches) {
  for (uint32_t count : counts) {
    // The reference row: the smallest window whose rows hold `count` entries, row 3 of curve 2.
    uint32_t w = 2;
    // A row of window w has 2^w - 1 entries: count 3 stays at w = 2, count 4 needs w = 3 with its
    // 7. A count of 0 is treated as 1 here, so the reference still has a first entry.
    while ((1u << w) - 1 < std::max(count, 1u)) {
      ++w;
    }
    const uint32_t row_index = 3;
    std::vector<uint64_t> ref(kyvhash_gpu_row_u64(w));
    ASSERT_EQ(kyvhash_gpu_curve_row(w, 2, row_index, ref.data(), ref.size()), 0);
    std::array<uint64_t, 8> base;
    // The first entry, eight words of x and y, is all the device is given; it has to derive the
    // rest of the row from it.
    std::copy(ref.begin(), ref.begin() + 8, base.begin());
    for (uint32_t launch : launches) {
      const auto row = device.build_row(base, count, launch);
      ASSERT_EQ(row.size(), 8u * (count + 4));
      bool same = std::equal(ref.begin(), ref.begin() + 8 * static_cast<std::ptrdiff_t>(count),
                             row.begin());
      EXPECT_TRUE(same) << "count " << count << ", launch " << launch;
      if (!same) {
        // Names only the first wrong entry, so that one early error does not flood the log.
        for (uint32_t b = 0; b < count; ++b) {
          if (!std::equal(ref.begin() + 8 * b, ref.begin() + 8 * b + 8, row.begin() + 8 * b)) {
            ADD_FAILURE() << "first wrong entry " << b;
            break;
          }
        }
      }
      // The four spare entries must keep the fill pattern. For count 0 that is the whole buffer.
      EXPECT_TRUE(std::all_of(row.begin() + 8 * static_cast<std::ptrdiff_t>(count), row.end(),
                              [](uint64_t x) { return x == 0xA5A5A5A5A5A5A5A5ull; }))
          << "written beyond the row: count " << count << ", launch " << launch;
    }
  }
}

}  // namespace kyv::kernel_test
