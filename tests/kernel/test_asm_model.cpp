// The host model of the CUDA inline assembly (generated beside it by gen_asm.py) against the
// portable arithmetic of the host build, bit for bit: products and squares exactly, the lazy
// folds as residues (the two forms may leave different lazy words).
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <utility>
#include <vector>

#include "asm_model.hpp"
#include "kernel_host.hpp"

namespace {

namespace kh = kyv::kernel_host;
using kyv::asm_model::u32;
using kyv::asm_model::u64;

// The residue of n words plus carry at word `at` (2^64 at word 2), modulo 2^(32n) - C, as 64-bit
// words.
std::vector<u64> residue(const u32* r, int n, u32 carry, u64 c, int at = 2) {
  std::vector<unsigned __int128> w(static_cast<std::size_t>(n) + 1, 0);
  std::vector<u32> v(r, r + n);
  v.push_back(0);
  // Add the carry, then fold whatever leaves the top back in as C (twice at most).
  u64 add = carry;
  for (int i = at; i <= n && add != 0; ++i) {
    const u64 s = u64{v[static_cast<std::size_t>(i)]} + add;
    v[static_cast<std::size_t>(i)] = static_cast<u32>(s);
    add = s >> 32;
  }
  for (int round = 0; round < 3; ++round) {
    u64 top = v[static_cast<std::size_t>(n)];
    v[static_cast<std::size_t>(n)] = 0;
    u64 s = top * c;
    for (int i = 0; i <= n && s != 0; ++i) {
      s += v[static_cast<std::size_t>(i)];
      v[static_cast<std::size_t>(i)] = static_cast<u32>(s);
      s >>= 32;
    }
  }
  // Canonical: subtract p once if r >= p (r + C overflows).
  std::vector<u32> plus(v.begin(), v.end() - 1);
  u64 s = c;
  for (int i = 0; i < n; ++i) {
    s += plus[static_cast<std::size_t>(i)];
    plus[static_cast<std::size_t>(i)] = static_cast<u32>(s);
    s >>= 32;
  }
  const std::vector<u32>& canon = s != 0 ? plus : std::vector<u32>(v.begin(), v.end() - 1);
  std::vector<u64> out(static_cast<std::size_t>(n + 1) / 2, 0);
  for (int i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i / 2)] |= u64{canon[static_cast<std::size_t>(i)]}
                                            << (32 * (i % 2));
  }
  return out;
}

// The forms the generator writes: the rows of wide multiply-adds with plain 64-bit sums, the
// same rows with the carry flag, and the split products.
struct Form {
  const char* name;
  void (*mul2)(const u32*, const u32*, u32*);
  void (*mul4)(const u32*, const u32*, u32*);
  void (*mul8)(const u32*, const u32*, u32*);
  void (*sqr2)(const u32*, u32*);
  void (*sqr4)(const u32*, u32*);
  void (*sqr8)(const u32*, u32*);
  u32 (*fold2)(const u32*, u32*, u32);
  u32 (*fold4)(const u32*, u32*, u32);
  u32 (*fold8)(const u32*, u32*, u32);
};
namespace am = kyv::asm_model;
constexpr Form forms[] = {
    {"rows", am::mul2, am::mul4, am::mul8, am::sqr2, am::sqr4, am::sqr8, am::fold2, am::fold4,
     am::fold8},
    {"carry rows", am::carry_rows::mul2, am::carry_rows::mul4, am::carry_rows::mul8,
     am::carry_rows::sqr2, am::carry_rows::sqr4, am::carry_rows::sqr8, am::carry_rows::fold2,
     am::carry_rows::fold4, am::carry_rows::fold8},
    {"split", am::split::mul2, am::split::mul4, am::split::mul8, am::split::sqr2, am::split::sqr4,
     am::split::sqr8, am::split::fold2, am::split::fold4, am::split::fold8}};

// Two hundred random operands after the chosen ones.
void add_random_operands(std::vector<std::array<u64, 8>>& operands, std::mt19937_64& rng) {
  for (int i = 0; i < 200; ++i) {
    std::array<u64, 8> x;
    for (auto& w : x) {
      w = rng();
    }
    operands.push_back(x);
  }
}

// The probe input of the operands: their eight words, the modulus constant in word 8.
std::vector<u64> probe_input(const std::vector<std::array<u64, 8>>& operands, u64 c) {
  std::vector<u64> in(kh::probe_words * operands.size(), 0);
  for (std::size_t k = 0; k < operands.size(); ++k) {
    std::copy(operands[k].begin(), operands[k].end(),
              in.begin() + static_cast<std::ptrdiff_t>(kh::probe_words * k));
    in[kh::probe_words * k + 8] = c;
  }
  return in;
}

// One form's products, square and fold of the operands a and b against the portable results r
// of probe case k.
void check_form(const Form& form, int n, u64 c, const u32* a, const u32* b, const u64* r,
                std::size_t k) {
  u32 t[16], q[16], f[8];
  u32 carry = 0;
  if (n == 2) {
    form.mul2(a, b, t);
    form.sqr2(a, q);
    carry = form.fold2(t, f, static_cast<u32>(c));
  } else if (n == 4) {
    form.mul4(a, b, t);
    form.sqr4(a, q);
    carry = form.fold4(t, f, static_cast<u32>(c));
  } else {
    form.mul8(a, b, t);
    form.sqr8(a, q);
    carry = form.fold8(t, f, static_cast<u32>(c));
  }
  for (int i = 0; i < 2 * n; ++i) {
    ASSERT_EQ(static_cast<u32>(r[i / 2] >> (32 * (i % 2))), t[i])
        << form.name << " mul" << n << " case " << k;
    ASSERT_EQ(static_cast<u32>(r[8 + i / 2] >> (32 * (i % 2))), q[i])
        << form.name << " sqr" << n << " case " << k;
  }
  u32 pf[8];
  for (int i = 0; i < n; ++i) {
    pf[i] = static_cast<u32>(r[16 + i / 2] >> (32 * (i % 2)));
  }
  ASSERT_EQ(residue(f, n, carry, c), residue(pf, n, static_cast<u32>(r[20]), c))
      << form.name << " fold" << n << " C " << c << " case " << k;
}

TEST(AsmModel, EqualsThePortableArithmetic) {
  std::mt19937_64 rng(51);
  std::vector<std::array<u64, 8>> operands = {
      {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull},
      {},
      {1, 0, 0, 0, ~0ull, 0, 0, ~0ull}};
  add_random_operands(operands, rng);
  for (int n : {2, 4, 8}) {
    for (u64 c : {59ull, 159ull, 189ull, 1469ull, 15449ull, 36113ull}) {
      std::vector<u64> in(kh::probe_words * operands.size(), 0), out(in.size(), 0);
      for (std::size_t k = 0; k < operands.size(); ++k) {
        std::copy(operands[k].begin(), operands[k].end(),
                  in.begin() + static_cast<std::ptrdiff_t>(kh::probe_words * k));
        in[kh::probe_words * k + 8] = c;
        in[kh::probe_words * k + 9] = static_cast<u64>(n);
      }
      const auto count = static_cast<std::uint32_t>(operands.size());
      kh::launch(count, kh::kyv_probe, static_cast<const std::uint64_t*>(nullptr), in.data(),
                 out.data(), 12u, count);
      for (std::size_t k = 0; k < operands.size(); ++k) {
        u32 a[8], b[8];
        for (int i = 0; i < 4; ++i) {
          a[2 * i] = static_cast<u32>(operands[k][i]);
          a[2 * i + 1] = static_cast<u32>(operands[k][i] >> 32);
          b[2 * i] = static_cast<u32>(operands[k][4 + i]);
          b[2 * i + 1] = static_cast<u32>(operands[k][4 + i] >> 32);
        }
        for (const Form& form : forms) {
          check_form(form, n, c, a, b, out.data() + kh::probe_words * k, k);
        }
        const u64* r = out.data() + kh::probe_words * k;
        if (n == 8) {
          // The rows' product by halves, whose half sums carry for about half the operands.
          u32 t[16];
          am::mul8_halves(a, b, t);
          for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(static_cast<u32>(r[i / 2] >> (32 * (i % 2))), t[i])
                << "mul8_halves case " << k;
          }
        }
        if (c < 256) {
          // The rows' fold by C < 2^8, whose carry stands at word 1.
          u32 t[16], f[8], pf[8];
          for (int i = 0; i < 2 * n; ++i) {
            t[i] = static_cast<u32>(r[i / 2] >> (32 * (i % 2)));
          }
          for (int i = 0; i < n; ++i) {
            pf[i] = static_cast<u32>(r[16 + i / 2] >> (32 * (i % 2)));
          }
          const auto c32 = static_cast<u32>(c);
          const u32 carry = n == 2   ? am::fold2_low(t, f, c32)
                            : n == 4 ? am::fold4_low(t, f, c32)
                                     : am::fold8_low(t, f, c32);
          ASSERT_EQ(residue(f, n, carry, c, 1), residue(pf, n, static_cast<u32>(r[20]), c))
              << "fold" << n << "_low C " << c << " case " << k;
        }
      }
    }
  }
}

// The rows' fold by C < 2^8 on a product whose top word carries word 0 out (the low words all
// ones, the top word 1): its carry stands at word 1, and taken on up it leaves the residue of
// the fold that carries out of word 1.
TEST(AsmModel, LowFoldCarriesOutOfWordZero) {
  for (const u32 c : {59u, 189u}) {
    for (const int n : {2, 4, 8}) {
      u32 t[16] = {};
      for (int i = 0; i < n; ++i) {
        t[i] = ~0u;
      }
      t[2 * n - 1] = 1;
      u32 low[8], plain[8];
      const u32 carry = n == 2   ? am::fold2_low(t, low, c)
                        : n == 4 ? am::fold4_low(t, low, c)
                                 : am::fold8_low(t, low, c);
      const u32 plain_carry = n == 2   ? am::fold2(t, plain, c)
                              : n == 4 ? am::fold4(t, plain, c)
                                       : am::fold8(t, plain, c);
      EXPECT_EQ(carry, 1u) << "fold" << n << "_low C " << c;
      EXPECT_EQ(residue(low, n, carry, c, 1), residue(plain, n, plain_carry, c))
          << "fold" << n << "_low C " << c;
      const u32 top = n == 2   ? am::carry2_at1(low, carry)
                      : n == 4 ? am::carry4_at1(low, carry)
                               : am::carry8_at1(low, carry);
      if (top != 0) {
        am::addc2(low, c, 0);
      }
      EXPECT_EQ(residue(low, n, 0, c), residue(plain, n, plain_carry, c))
          << "fold" << n << "_low C " << c << ", fixed";
    }
  }
}

using W8 = std::array<u32, 8>;

// v + c * 2^256 modulo 2^256 - cm, canonical: c folds back in as c * cm until nothing is left
// above 2^256, then p is subtracted once if v >= p (v + cm overflows).
// The secp256k1 fold of the plain-sum rows stops at word 2: its carry out added from word 3 on,
// and the carry out of the top returned (the carry rows' fold runs on to word 7 itself).
u64 carry_on(W8& v, u32 carry) {
  u64 s = carry;
  for (std::size_t i = 3; i < v.size(); ++i) {
    s += v[i];
    v[i] = static_cast<u32>(s);
    s >>= 32;
  }
  return s;
}

W8 canonical256(W8 v, u64 c, u64 cm) {
  while (c != 0) {
    unsigned __int128 s = static_cast<unsigned __int128>(c) * cm;
    for (auto& w : v) {
      s += w;
      w = static_cast<u32>(s);
      s >>= 32;
    }
    c = static_cast<u64>(s);
  }
  W8 y = v;
  unsigned __int128 s = cm;
  for (auto& w : y) {
    s += w;
    w = static_cast<u32>(s);
    s >>= 32;
  }
  return s != 0 ? y : v;
}

// v + c modulo 2^256.
W8 plus(W8 v, u64 c) {
  unsigned __int128 s = c;
  for (auto& w : v) {
    s += w;
    w = static_cast<u32>(s);
    s >>= 32;
  }
  return v;
}

W8 words(const u64* x) {
  W8 w;
  for (std::size_t i = 0; i < 4; ++i) {
    w[2 * i] = static_cast<u32>(x[i]);
    w[2 * i + 1] = static_cast<u32>(x[i] >> 32);
  }
  return w;
}

// The secp256k1 reduction and the canonical test (r + C overflows) against the portable modular
// products and normalisations, with operands at and around each modulus.
TEST(AsmModel, SecpFoldAndCanonicalTestMatchThePortableArithmetic) {
  constexpr u64 secp = (u64{1} << 32) + 977;
  std::mt19937_64 rng(7);
  for (u64 c : {secp, u64{59}, u64{189}, u64{36113}}) {
    const u64 ones = ~0ull;
    // p - 1, p and p + 1 for p = 2^256 - c.
    std::vector<std::array<u64, 8>> operands = {
        {ones, ones, ones, ones, ones, ones, ones, ones},
        {},
        {ones - c, ones, ones, ones, ones - c, ones, ones, ones},
        {ones - c + 1, ones, ones, ones, ones - c + 1, ones, ones, ones},
        {ones - c + 2, ones, ones, ones, 2, 0, 0, 0},
        {ones, ones, ones, 0, ones, ones, ones, ones},
        // Products p - 1 and p + 1: p's top words, which the secp256k1 fold's rare path takes.
        {ones - c, ones, ones, ones, 1, 0, 0, 0},
        {ones - c + 2, ones, ones, ones, 1, 0, 0, 0}};
    add_random_operands(operands, rng);
    const auto count = static_cast<std::uint32_t>(operands.size());
    const std::vector<u64> in = probe_input(operands, c);
    std::vector<u64> out(in.size(), 0);
    kh::launch(count, kh::kyv_probe, static_cast<const std::uint64_t*>(nullptr), in.data(),
               out.data(), 2u, count);
    const u32 c0 = static_cast<u32>(c), c1 = static_cast<u32>(c >> 32);
    for (std::size_t k = 0; k < operands.size(); ++k) {
      const W8 a = words(operands[k].data()), b = words(operands[k].data() + 4);
      const u64* r = out.data() + kh::probe_words * k;
      if (c == secp) {
        u32 t[16], q[16];
        W8 f;
        // The secp256k1 reduction of both row forms, after the products of its own form.
        for (const bool carry_rows : {false, true}) {
          const char* form = carry_rows ? "carry rows " : "";
          (carry_rows ? am::carry_rows::mul8 : am::mul8)(a.data(), b.data(), t);
          u32 carry = (carry_rows ? am::carry_rows::secp8 : am::secp8)(t, f.data());
          u64 up = carry_rows ? carry : carry_on(f, carry);
          EXPECT_EQ(canonical256(f, up, c), words(r)) << form << "secp8 of a product, case " << k;
          (carry_rows ? am::carry_rows::sqr8 : am::sqr8)(a.data(), q);
          carry = (carry_rows ? am::carry_rows::secp8 : am::secp8)(q, f.data());
          up = carry_rows ? carry : carry_on(f, carry);
          EXPECT_EQ(canonical256(f, up, c), words(r + 4))
              << form << "secp8 of a square, case " << k;
        }
      }
      // The canonical form subtracts p (adds C) exactly when the test says r >= p.
      const u32 over8 = kyv::asm_model::over8(a.data(), c0, c1);
      EXPECT_EQ(over8 != 0 ? plus(a, c) : a, words(r + 8)) << "over8 C " << c << " case " << k;
    }
  }
}

// Four words of a probe's output from word `at` on.
std::array<u64, 4> four(const std::vector<u64>& out, std::size_t at) {
  return {out[at], out[at + 1], out[at + 2], out[at + 3]};
}

// a < b for four words, most significant last.
bool less4(const u64* a, const std::array<u64, 4>& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[static_cast<std::size_t>(i)]) {
      return a[i] < b[static_cast<std::size_t>(i)];
    }
  }
  return false;
}

// The carry chains of the additions and subtractions against the portable forms they stand for:
// sums modulo 2^128 and 2^256, the field's sum and difference, the scalar reduced below the group
// order, and 2^32 + 977 added to eight words; operands at the carry and borrow edges of each.
TEST(AsmModel, CarryChainsEqualThePortableArithmetic) {
  namespace am = kyv::asm_model;
  constexpr u64 secp = (u64{1} << 32) + 977;
  constexpr u64 ones = ~0ull;
  constexpr u64 p0 = 0 - secp;  // the low limb of p = 2^256 - secp
  constexpr std::array<u64, 4> p = {p0, ones, ones, ones}, c4 = {secp, 0, 0, 0};
  constexpr std::array<u64, 4> n = {0xbfd25e8cd0364141, 0xbaaedce6af48a03b, 0xfffffffffffffffe,
                                    ones};
  std::vector<std::array<u64, 8>> operands = {{},
                                              {ones, ones, ones, ones, ones, ones, ones, ones},
                                              {ones, 0, ones, 0, 1, 0, 0, 0},
                                              {0, 0, 0, 0, 1, 0, 0, 0},
                                              {p0 - 1, ones, ones, ones, 1, 0, 0, 0},
                                              {p0, ones, ones, ones, 0, 0, 0, 0},
                                              {p0 - 1, ones, ones, ones, p0 - 1, ones, ones, ones},
                                              {secp - 1, 0, 0, 0, p0, ones, ones, ones},
                                              {5, 7, 0, 0, 5, 7, 0, 0},
                                              {n[0] - 1, n[1], n[2], n[3], ones, 0, 0, 0},
                                              {n[0], n[1], n[2], n[3], 1, ones, 0, 0},
                                              {n[0] + 1, n[1], n[2], n[3], 0, 0, 1, 0},
                                              // Carries and borrows on out of limb 0.
                                              {p0 - 1, ones, ones, ones, secp, 1, 0, 0},
                                              {0, 0, 0, 0, ones, 0, 0, 0},
                                              // b above p (a lazy product) and a - b + p below 0.
                                              {0, 0, 0, 0, ones, ones, ones, ones}};
  std::mt19937_64 rng(13);
  add_random_operands(operands, rng);
  const auto count = static_cast<std::uint32_t>(operands.size());
  const std::vector<u64> in = probe_input(operands, secp);
  // The sums and the scalar (13), the field (10), the canonical forms (2).
  std::array<std::vector<u64>, 3> out;
  const std::array<std::uint32_t, 3> ops = {13u, 10u, 2u};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    out[i].assign(in.size(), 0);
    kh::launch(count, kh::kyv_probe, static_cast<const std::uint64_t*>(nullptr), in.data(),
               out[i].data(), ops[i], count);
  }
  for (std::size_t k = 0; k < operands.size(); ++k) {
    const u64* a = operands[k].data();
    const u64* b = a + 4;
    const std::size_t at = kh::probe_words * k;
    std::array<u64, 4> r{};
    am::add2w(a, b, r.data());
    EXPECT_EQ(r[0], out[0][at]) << "add2w case " << k;
    EXPECT_EQ(r[1], out[0][at + 1]) << "add2w case " << k;
    am::add4w(a, b, r.data());
    EXPECT_EQ(r, four(out[0], at + 4)) << "add4w case " << k;
    am::fadd4w(a, b, r.data(), secp);
    EXPECT_EQ(r, four(out[1], at)) << "fadd4w case " << k;
    // Where b - a is above p, the field difference adds p once more (takes secp off again).
    std::array<u64, 4> d{};
    const bool twice = am::sub4w(b, a, d.data()) == 0 && !less4(d.data(), p) && d != p;
    am::fsub4w(a, b, r.data(), secp);
    if (twice) {
      am::sub4w(r.data(), c4.data(), r.data());
    }
    EXPECT_EQ(r, four(out[1], at + 4)) << "fsub4w case " << k;
    // The form that corrects limb 0 alone: the carry out of it goes on up, and the sum can
    // still be p or above.
    u64 up = am::fadd4w_low(a, b, r.data(), secp);
    for (std::size_t i = 1; i < r.size(); ++i) {
      r[i] += up;
      up = up != 0 && r[i] == 0 ? 1 : 0;
    }
    if (!less4(r.data(), p)) {
      am::add4w(r.data(), c4.data(), r.data());
    }
    EXPECT_EQ(r, four(out[1], at)) << "fadd4w_low case " << k;
    // The borrow is all ones exactly when a < n, and then the scalar stays as it is.
    const u64 borrow = am::sub4w(a, n.data(), r.data());
    EXPECT_EQ(borrow, less4(a, n) ? ones : 0) << "sub4w case " << k;
    const std::array<u64, 4> reduced = borrow == 0 ? r : std::array<u64, 4>{a[0], a[1], a[2], a[3]};
    EXPECT_EQ(reduced, four(out[0], at + 8)) << "sub4w case " << k;
    // The canonical form of the secp256k1 reduction: the test, then the constant added.
    const W8 w = words(a);
    const u32 c0 = static_cast<u32>(secp), c1 = static_cast<u32>(secp >> 32);
    const u32 over8 = am::over8(w.data(), c0, c1);
    W8 v = w;
    am::addc8(v.data(), c0, c1);
    EXPECT_EQ(v, plus(w, secp)) << "addc8 case " << k;
    const std::array<u64, 4> canon = four(out[2], at + 8);
    EXPECT_EQ(over8 != 0 ? v : w, words(canon.data())) << "addc8 after over8 case " << k;
  }
}

// v + c * 2^(32 at) modulo 2^(32 n) and whether that overflowed.
std::pair<std::vector<u32>, bool> add_at(const u32* v, int n, u64 c, int at) {
  std::vector<u32> r(v, v + n);
  unsigned __int128 s = c;
  for (int i = at; i < n; ++i) {
    s += r[static_cast<std::size_t>(i)];
    r[static_cast<std::size_t>(i)] = static_cast<u32>(s);
    s >>= 32;
  }
  return {r, s != 0};
}

// The short chains of the canonical forms and of the rare end of a lazy fold on 2, 4 and 8 words,
// each against plain multi-word addition; then fold, rare fix and canonical test in the order the
// kernel takes them, against the portable canonical products.
TEST(AsmModel, CanonicalChainsEqualThePortableArithmetic) {
  namespace am = kyv::asm_model;
  constexpr u64 secp = (u64{1} << 32) + 977;
  constexpr u64 ones = ~0ull;
  std::mt19937_64 rng(29);
  for (u64 c : {u64{59}, u64{189}, u64{36113}, secp}) {
    std::vector<std::array<u64, 8>> operands = {
        {},
        {ones, ones, ones, ones, ones, ones, ones, ones},
        {ones - c, ones, ones, ones, ones - c, ones, ones, ones},
        {ones - c + 1, ones, ones, ones, ones - c + 1, ones, ones, ones},
        {ones - c + 1, ones, ones - c + 1, ones, 2, 0, 0, 0},
        {ones, ones, 0, 0, 0, ones, ones, ones}};
    add_random_operands(operands, rng);
    const auto count = static_cast<std::uint32_t>(operands.size());
    const std::vector<u64> in = probe_input(operands, c);
    std::array<std::vector<u64>, 3> out;
    const auto* none = static_cast<const std::uint64_t*>(nullptr);
    for (std::uint32_t op = 0; op < 3; ++op) {
      out[op].assign(in.size(), 0);
      kh::launch(count, kh::kyv_probe, none, in.data(), out[op].data(), op, count);
    }
    const u32 c0 = static_cast<u32>(c), c1 = static_cast<u32>(c >> 32);
    for (std::size_t k = 0; k < operands.size(); ++k) {
      const W8 w = words(operands[k].data());
      const std::size_t at = kh::probe_words * k;
      for (int n : {2, 4, 8}) {
        const auto plus_c = add_at(w.data(), n, c, 0);
        W8 v = w;
        u32 over = 0;
        if (n == 2) {
          am::addc2(v.data(), c0, c1);
          over = am::over2(w.data(), c0, c1);
        } else if (n == 4) {
          am::addc4(v.data(), c0, c1);
          over = am::over4(w.data(), c0, c1);
        } else {
          am::addc8(v.data(), c0, c1);
          over = am::over8(w.data(), c0, c1);
        }
        EXPECT_TRUE(std::equal(plus_c.first.begin(), plus_c.first.end(), v.begin()))
            << "addc" << n << " C " << c << " case " << k;
        EXPECT_EQ(over != 0, plus_c.second) << "over" << n << " C " << c << " case " << k;
        // The carry of a lazy fold, 0 or 1, or any word, at word 2 (and at word 1, that of the
        // rows' folds by C < 2^8).
        for (u32 carry_in : {u32{1}, static_cast<u32>(operands[k][7])}) {
          if (n != 2) {
            const auto up = add_at(w.data(), n, carry_in, 2);
            W8 x = w;
            const u32 top =
                n == 4 ? am::carry4(x.data(), carry_in) : am::carry8(x.data(), carry_in);
            EXPECT_TRUE(std::equal(up.first.begin(), up.first.end(), x.begin()))
                << "carry" << n << " case " << k;
            EXPECT_EQ(top != 0, up.second) << "carry" << n << " case " << k;
          }
          const auto up1 = add_at(w.data(), n, carry_in, 1);
          W8 x1 = w;
          const u32 top1 = n == 2   ? am::carry2_at1(x1.data(), carry_in)
                           : n == 4 ? am::carry4_at1(x1.data(), carry_in)
                                    : am::carry8_at1(x1.data(), carry_in);
          EXPECT_TRUE(std::equal(up1.first.begin(), up1.first.end(), x1.begin()))
              << "carry" << n << "_at1 case " << k;
          EXPECT_EQ(top1 != 0, up1.second) << "carry" << n << "_at1 case " << k;
        }
        if (c == secp) {
          continue;
        }
        // Fold, rare fix, canonical test: the canonical product of the portable path.
        const W8 b = words(operands[k].data() + 4);
        W8 y{};
        if (n == 2) {
          y = words(std::array<u64, 4>{operands[k][1], 0, 0, 0}.data());
        } else if (n == 4) {
          y = words(std::array<u64, 4>{operands[k][2], operands[k][3], 0, 0}.data());
        } else {
          y = b;
        }
        // Both folds where C < 2^8: the rows' low one carries out of word 0, fixed from word 1.
        for (const bool low : {false, true}) {
          if (low && c >= 256) {
            continue;
          }
          u32 t[16], r[8];
          if (n == 2) {
            am::mul2(w.data(), y.data(), t);
          } else if (n == 4) {
            am::mul4(w.data(), y.data(), t);
          } else {
            am::mul8(w.data(), y.data(), t);
          }
          const u32 carry = n == 2   ? (low ? am::fold2_low : am::fold2)(t, r, c0)
                            : n == 4 ? (low ? am::fold4_low : am::fold4)(t, r, c0)
                                     : (low ? am::fold8_low : am::fold8)(t, r, c0);
          if (carry != 0) {
            u32 top = 0;
            if (low) {
              top = n == 2   ? am::carry2_at1(r, carry)
                    : n == 4 ? am::carry4_at1(r, carry)
                             : am::carry8_at1(r, carry);
            } else {
              top = n == 2 ? carry : n == 4 ? am::carry4(r, carry) : am::carry8(r, carry);
            }
            if (top != 0) {
              am::addc2(r, c0, c1);
            }
          }
          const u32 high = n == 2   ? am::over2(r, c0, c1)
                           : n == 4 ? am::over4(r, c0, c1)
                                    : am::over8(r, c0, c1);
          if (high != 0) {
            if (n == 2) {
              am::addc2(r, c0, c1);
            } else if (n == 4) {
              am::addc4(r, c0, c1);
            } else {
              am::addc8(r, c0, c1);
            }
          }
          const u64* expect = n == 2 ? &out[0][at] : n == 4 ? &out[1][at] : &out[2][at];
          for (int i = 0; i < n; ++i) {
            EXPECT_EQ(r[i], static_cast<u32>(expect[i / 2] >> (32 * (i % 2))))
                << "fold" << (low ? " (low)" : "") << ", fix and canonical test on " << n
                << " words, C " << c << " case " << k;
          }
        }
      }
    }
  }
}

}  // namespace
