// Inversion modulo p = 2^256 - 36113 and the residue operations it is built from.
#include "kyvhash/uint.hpp"

#include <bit>

namespace kyv::detail {
namespace {

using U4 = UInt<4>;
using M = Mod<4, 36113>;
constexpr std::uint64_t C = 36113;

bool is_zero(const U4& x) {
  return (x.v[0] | x.v[1] | x.v[2] | x.v[3]) == 0;
}

// a·m modulo 2^256, and the limb carried out above it.
U4 mul_word(const U4& a, std::uint64_t m, std::uint64_t& high) {
  U4 r{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a.v[i]) * m + carry;
    r.v[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  high = carry;
  return r;
}

U4 negate_wrap(const U4& x) {
  return ~x + U4{{1, 0, 0, 0}};
}

}  // namespace

U4 add_mod(const U4& a, const U4& b) {
  assert(M::is_canonical(a) && M::is_canonical(b));
  U4 s{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a.v[i]) + b.v[i] + carry;
    s.v[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  // a + b < 2p: with a carry out, the true sum minus p is s + C and fits without carrying.
  if (carry != 0) {
    return s + U4{{C, 0, 0, 0}};
  }
  return M::canonical(s);
}

U4 subtract_mod(const U4& a, const U4& b) {
  assert(M::is_canonical(a) && M::is_canonical(b));
  U4 d{};
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
    d.v[i] = static_cast<std::uint64_t>(t);
    borrow = static_cast<std::uint64_t>(t >> 64) & 1u;
  }
  // A borrow means a - b + 2^256 was formed; adding p instead is subtracting C modulo 2^256.
  if (borrow != 0) {
    d = d + U4{{~C + 1, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};
  }
  return d;
}

U4 scale_mod(const U4& a, std::int64_t s) {
  assert(M::is_canonical(a));
  // |s| as an unsigned word is exact also for the most negative s.
  const std::uint64_t m =
      s < 0 ? ~static_cast<std::uint64_t>(s) + 1 : static_cast<std::uint64_t>(s);
  std::uint64_t high = 0;
  U4 r = mul_word(a, m, high);
  // Fold the word above 2^256 (2^256 ≡ C); high·C < 2^80 leaves a carry of at most one word
  // step, after which the value is small.
  u128 t = static_cast<u128>(high) * C + r.v[0];
  r.v[0] = static_cast<std::uint64_t>(t);
  std::uint64_t up = static_cast<std::uint64_t>(t >> 64);
  for (std::size_t i = 1; i < 4; ++i) {
    t = static_cast<u128>(r.v[i]) + up;
    r.v[i] = static_cast<std::uint64_t>(t);
    up = static_cast<std::uint64_t>(t >> 64);
  }
  r.v[0] += up * C;
  r = M::canonical(r);
  if (s < 0 && !is_zero(r)) {
    return subtract_mod(U4{}, r);
  }
  return r;
}

U4 divide_power2_mod(const U4& a, unsigned k) {
  assert(M::is_canonical(a));
  assert(k >= 1 && k <= 64);
  // c·p ≡ -c·C (mod 2^k), so c = a·C^-1 mod 2^k makes a + c·p divisible by 2^k.
  constexpr std::uint64_t c_inverse = 0x31d77e87709403f1;
  static_assert(C * c_inverse == 1);
  std::uint64_t c = a.v[0] * c_inverse;
  if (k < 64) {
    c &= (std::uint64_t{1} << k) - 1;
  }
  // a + c·p = a - c·C + c·2^256, five limbs; the result (a + c·p) / 2^k is below p.
  const u128 cc = static_cast<u128>(c) * C;
  std::array<std::uint64_t, 5> w{};
  std::uint64_t borrow = 0;
  const std::uint64_t sub[4] = {static_cast<std::uint64_t>(cc),
                                static_cast<std::uint64_t>(cc >> 64), 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a.v[i]) - sub[i] - borrow;
    w[i] = static_cast<std::uint64_t>(t);
    borrow = static_cast<std::uint64_t>(t >> 64) & 1u;
  }
  w[4] = c - borrow;
  U4 r{};
  for (std::size_t i = 0; i < 4; ++i) {
    r.v[i] = k == 64 ? w[i + 1] : (w[i] >> k) | (w[i + 1] << (64 - k));
  }
  assert(M::is_canonical(r));
  return r;
}

U4 linear_positive(const U4& a, const U4& b, std::int64_t s, std::int64_t t) {
  assert(s >= 0 || t >= 0);
  auto term = [](const U4& x, std::int64_t f) {
    const std::uint64_t m =
        f < 0 ? ~static_cast<std::uint64_t>(f) + 1 : static_cast<std::uint64_t>(f);
    std::uint64_t high = 0;
    const U4 r = mul_word(x, m, high);
    return f < 0 ? negate_wrap(r) : r;
  };
  return term(a, s) + term(b, t);
}

namespace {

constexpr U4 one{{1, 0, 0, 0}};

// n / d for 0 <= n, 0 < d, with the small quotients (most of them) found without a division.
std::int64_t quotient(std::int64_t n, std::int64_t d) {
  if (n < d) {
    return 0;
  }
  if (n - d < d) {
    return 1;
  }
  if (n - 2 * d < d) {
    return 2;
  }
  return n / d;
}

// Divides the even one of a value and its cofactor by the power of two that makes the value
// odd: whole zero limbs first, then the trailing zero bits. The value is not zero.
void make_odd(U4& value, U4& cofactor) {
  while (value.v[0] == 0) {
    value = U4{{value.v[1], value.v[2], value.v[3], 0}};
    cofactor = divide_power2_mod(cofactor, 64);
  }
  const auto k = static_cast<unsigned>(std::countr_zero(value.v[0]));
  if (k != 0) {
    value = shr(value, k);
    cofactor = divide_power2_mod(cofactor, k);
  }
}

// Wrap-around difference of two 256-bit values.
U4 difference(const U4& a, const U4& b) {
  return a + negate_wrap(b);
}

// One binary step: make both odd, then replace the larger by the difference (even again).
void binary_step(U4& a, U4& b, U4& s, U4& r) {
  if ((a.v[0] & 1u) == 0) {
    make_odd(a, s);
  }
  if ((b.v[0] & 1u) == 0) {
    make_odd(b, r);
  }
  if (a == one || b == one) {
    return;
  }
  if (a > b) {
    a = difference(a, b);
    s = subtract_mod(s, r);
  } else {
    b = difference(b, a);
    r = subtract_mod(r, s);
  }
}

// 62 bits of x starting at bit `shift` (2 <= shift <= 194).
std::int64_t window62(const U4& x, unsigned shift) {
  const unsigned limb = shift / 64;
  const unsigned bit = shift % 64;
  std::uint64_t w = x.v[limb] >> bit;
  if (bit != 0 && limb + 1 < 4) {
    w |= x.v[limb + 1] << (64 - bit);
  }
  return static_cast<std::int64_t>(w & ((std::uint64_t{1} << 62) - 1));
}

}  // namespace

U4 inverse256(U4 x) {
  x = M::canonical(x);
  if (is_zero(x)) {
    return x;
  }
  // Extended Euclid on (a, b) = (x, p) under a ≡ s·x and b ≡ r·x (mod p); the gcd is 1.
  U4 a = x;
  U4 b = M::modulus;
  U4 s = one;
  U4 r{};
  constexpr std::int64_t limit31 = std::int64_t{1} << 31;
  constexpr std::uint64_t limit62 = std::uint64_t{1} << 62;
  for (;;) {
    if (a == one) {
      return s;
    }
    if (b == one) {
      return r;
    }
    if ((a.v[1] | a.v[2] | a.v[3] | b.v[1] | b.v[2] | b.v[3]) == 0) {
      if (a.v[0] < limit62 && b.v[0] < limit62) {
        // Word-sized finish: g·b + h·a = 1 with signed word cofactors.
        auto r0 = static_cast<std::int64_t>(b.v[0]);
        auto r1 = static_cast<std::int64_t>(a.v[0]);
        std::int64_t g0 = 1, g1 = 0, h0 = 0, h1 = 1;
        while (r1 != 0) {
          const std::int64_t q = quotient(r0, r1);
          const std::int64_t r2 = r0 - q * r1;
          const std::int64_t g2 = g0 - q * g1;
          const std::int64_t h2 = h0 - q * h1;
          r0 = r1;
          r1 = r2;
          g0 = g1;
          g1 = g2;
          h0 = h1;
          h1 = h2;
        }
        assert(r0 == 1);
        return add_mod(scale_mod(r, g0), scale_mod(s, h0));
      }
      binary_step(a, b, s, r);
      continue;
    }

    // Lehmer: Euclid's quotients from the leading 62 bits, gathered into a matrix.
    const bool a_larger = a > b;
    U4& u = a_larger ? a : b;
    U4& v = a_larger ? b : a;
    U4& su = a_larger ? s : r;
    U4& sv = a_larger ? r : s;
    unsigned top = 3;
    while (u.v[top] == 0) {
      --top;
    }
    const unsigned bits = 64 * top + 64 - static_cast<unsigned>(std::countl_zero(u.v[top]));
    const unsigned shift = bits - 62;
    std::int64_t uh = window62(u, shift);
    std::int64_t vh = window62(v, shift);
    // (u', v') = (A·u + B·v, C·u + D·v); the quotient is taken only when both ends of the
    // approximation agree on it.
    std::int64_t ma = 1, mb = 0, mc = 0, md = 1;
    int steps = 0;
    while (steps < 32) {
      const std::int64_t d1 = vh + mc;
      const std::int64_t d2 = vh + md;
      const std::int64_t n1 = uh + ma;
      const std::int64_t n2 = uh + mb;
      if (d1 <= 0 || d2 <= 0 || n1 < 0 || n2 < 0) {
        break;
      }
      const std::int64_t q = quotient(n1, d1);
      if (q == 0 || q >= limit31) {
        break;
      }
      // The other end agrees when q·d2 <= n2 < (q + 1)·d2; one product instead of a division.
      const i128 rest = static_cast<i128>(n2) - static_cast<i128>(q) * d2;
      if (rest < 0 || rest >= d2) {
        break;
      }
      const std::int64_t nc = ma - q * mc;
      const std::int64_t nd = mb - q * md;
      if (nc <= -limit31 || nc >= limit31 || nd <= -limit31 || nd >= limit31) {
        break;
      }
      ma = mc;
      mb = md;
      mc = nc;
      md = nd;
      const std::int64_t t = uh - q * vh;
      uh = vh;
      vh = t;
      ++steps;
    }
    if (steps >= 2) {
      const U4 nu = linear_positive(u, v, ma, mb);
      const U4 nv = linear_positive(u, v, mc, md);
      const U4 nsu = add_mod(scale_mod(su, ma), scale_mod(sv, mb));
      const U4 nsv = add_mod(scale_mod(su, mc), scale_mod(sv, md));
      u = nu;
      v = nv;
      su = nsu;
      sv = nsv;
    } else {
      binary_step(a, b, s, r);
    }
  }
}

}  // namespace kyv::detail
