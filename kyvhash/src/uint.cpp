// Inversion modulo p = 2^256 - 36113 and the residue operations it is built from.
#include "kyvhash/uint.hpp"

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

U4 inverse256(U4 x) {
  x = M::canonical(x);
  if (is_zero(x)) {
    return x;
  }
  // Fermat: x^(p-2), p - 2 = 2^256 - 36115.
  const U4 e =
      M::modulus + U4{{~std::uint64_t{1}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};
  U4 r{{1, 0, 0, 0}};
  for (std::size_t i = 256; i-- > 0;) {
    r = M::mul(r, r);
    if ((e.v[i / 64] >> (i % 64)) & 1u) {
      r = M::mul(r, x);
    }
  }
  return r;
}

}  // namespace kyv::detail
