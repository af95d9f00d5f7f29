// Arithmetic in the secp256k1 field, p = 2^256 − 2^32 − 977, and the sum of affine points into
// a Jacobian accumulator: the curve tables' multiplications add their selected points here, four
// independent sums at a time, and share one inversion for the return to affine coordinates;
// batched products add pairs of affine points in affine form, many additions sharing one
// inversion.
//
// Internal to the library. Every function is a plain value computation: no allocation, no shared
// state, any thread. Field elements are `UInt<4>` limbs, least significant first; every function
// takes canonical residues (in [0, p)) and returns canonical residues, checked by assert() in
// builds that keep them.
//
// The 4-limb product is `product` (eight limbs, no reduction) followed by `reduce`; a faster
// product of the same contract slots in there without touching the rest.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <span>

#include "uint.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kyv::detail::secp {

using Fe = UInt<4>;
using Wide = std::array<std::uint64_t, 8>;

// p = 2^256 − C.
inline constexpr std::uint64_t C = 0x1000003d1;
inline constexpr Fe prime{{~C + 1, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};

namespace field_detail {

#if defined(__x86_64__)
// The carry stays in the flags; the 128-bit form spills it through a register.
[[gnu::always_inline]] inline std::uint64_t add_carry(std::uint64_t a, std::uint64_t b,
                                                      unsigned char& carry) {
  unsigned long long out;
  carry = _addcarry_u64(carry, a, b, &out);
  return out;
}
[[gnu::always_inline]] inline std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b,
                                                       unsigned char& borrow) {
  unsigned long long out;
  borrow = _subborrow_u64(borrow, a, b, &out);
  return out;
}
#else
[[gnu::always_inline]] inline std::uint64_t add_carry(std::uint64_t a, std::uint64_t b,
                                                      unsigned char& carry) {
  const u128 t = static_cast<u128>(a) + b + carry;
  carry = static_cast<unsigned char>(t >> 64);
  return static_cast<std::uint64_t>(t);
}
[[gnu::always_inline]] inline std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b,
                                                       unsigned char& borrow) {
  const u128 t = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<unsigned char>((t >> 64) & 1u);
  return static_cast<std::uint64_t>(t);
}
#endif

}  // namespace field_detail

[[nodiscard]] constexpr bool is_canonical(const Fe& a) {
  return a < prime;
}

[[nodiscard]] constexpr bool is_zero(const Fe& a) {
  return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0;
}

// The canonical residue of any 256-bit value: x >= p exactly when x + C carries out.
[[nodiscard]] inline Fe canonical(const Fe& x) {
  using field_detail::add_carry;
  unsigned char carry = 0;
  Fe t;
  t.v[0] = add_carry(x.v[0], C, carry);
  t.v[1] = add_carry(x.v[1], 0, carry);
  t.v[2] = add_carry(x.v[2], 0, carry);
  t.v[3] = add_carry(x.v[3], 0, carry);
  return select(carry != 0, t, x);
}

// The full 512-bit product a·b of any two 256-bit values, row by row.
[[nodiscard]] inline Wide product(const Fe& a, const Fe& b) {
  Wide t{};
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      const u128 s = static_cast<u128>(a.v[i]) * b.v[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    t[i + 4] = carry;
  }
  return t;
}

// The full 512-bit square: the six cross products once, doubled, then the four squares.
[[nodiscard]] inline Wide square_product(const Fe& a) {
  using field_detail::add_carry;
  Wide t{};
#pragma GCC unroll 3
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t carry = 0;
#pragma GCC unroll 3
    for (std::size_t j = i + 1; j < 4; ++j) {
      const u128 s = static_cast<u128>(a.v[i]) * a.v[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    t[i + 4] = carry;
  }
  t[7] = t[6] >> 63;
  t[6] = (t[6] << 1) | (t[5] >> 63);
  t[5] = (t[5] << 1) | (t[4] >> 63);
  t[4] = (t[4] << 1) | (t[3] >> 63);
  t[3] = (t[3] << 1) | (t[2] >> 63);
  t[2] = (t[2] << 1) | (t[1] >> 63);
  t[1] = t[1] << 1;
  unsigned char carry = 0;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a.v[i]) * a.v[i];
    t[2 * i] = add_carry(t[2 * i], static_cast<std::uint64_t>(s), carry);
    t[2 * i + 1] = add_carry(t[2 * i + 1], static_cast<std::uint64_t>(s >> 64), carry);
  }
  return t;
}

// The canonical residue of a 512-bit value, since 2^256 ≡ C: the high half folds in as hi·C,
// leaving a carry word below 2^34; that folds in as a two-limb value below 2^67; a carry out
// of the top then leaves a value below 2^68, to which C adds without a further carry out.
[[nodiscard]] inline Fe reduce(const Wide& t) {
  using field_detail::add_carry;
  Fe r;
  std::uint64_t hi = 0;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(t[4 + i]) * C + t[i] + hi;
    r.v[i] = static_cast<std::uint64_t>(s);
    hi = static_cast<std::uint64_t>(s >> 64);
  }
  const u128 f = static_cast<u128>(hi) * C;
  unsigned char carry = 0;
  r.v[0] = add_carry(r.v[0], static_cast<std::uint64_t>(f), carry);
  r.v[1] = add_carry(r.v[1], static_cast<std::uint64_t>(f >> 64), carry);
  r.v[2] = add_carry(r.v[2], 0, carry);
  r.v[3] = add_carry(r.v[3], 0, carry);
  const std::uint64_t wrap = carry != 0 ? C : 0;
  carry = 0;
  r.v[0] = add_carry(r.v[0], wrap, carry);
  r.v[1] = add_carry(r.v[1], 0, carry);
  r.v[2] = add_carry(r.v[2], 0, carry);
  r.v[3] = add_carry(r.v[3], 0, carry);
  const Fe out = canonical(r);
  assert(is_canonical(out));
  return out;
}

}  // namespace kyv::detail::secp

// The product and squaring's instruction forms: the x86-64 chains where the 4-limb Mod products
// have theirs (uint_asm.hpp decides), else the portable code.
#if defined(KYV_UINT_ASM)
#include "secp_field_x86_64.hpp"
#else
#include "secp_field_portable.hpp"
#endif

namespace kyv::detail::secp {

// The product and square with the instruction forms of path P; every path gives the same value.
template <Path P = default_path>
[[nodiscard]] inline Fe mul(const Fe& a, const Fe& b) {
  assert(is_canonical(a) && is_canonical(b));
  const Fe r = mul_form<P>(a, b);
  assert(is_canonical(r));
  return r;
}

template <Path P = default_path>
[[nodiscard]] inline Fe sqr(const Fe& a) {
  assert(is_canonical(a));
  const Fe r = sqr_form<P>(a);
  assert(is_canonical(r));
  return r;
}

// a + b mod p. With a carry out the sum minus p is s + C and fits; without one, s >= p exactly
// when s + C carries.
[[nodiscard]] inline Fe add(const Fe& a, const Fe& b) {
  using field_detail::add_carry;
  assert(is_canonical(a) && is_canonical(b));
  unsigned char c1 = 0;
  unsigned char c2 = 0;
  Fe s, t;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    s.v[i] = add_carry(a.v[i], b.v[i], c1);
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    t.v[i] = add_carry(s.v[i], i == 0 ? C : 0, c2);
  }
  return select((c1 | c2) != 0, t, s);
}

// a − b mod p: a borrow out means a < b, and then d + p is d − C modulo 2^256.
[[nodiscard]] inline Fe sub(const Fe& a, const Fe& b) {
  using field_detail::sub_borrow;
  assert(is_canonical(a) && is_canonical(b));
  unsigned char borrow = 0;
  Fe d;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    d.v[i] = sub_borrow(a.v[i], b.v[i], borrow);
  }
  const std::uint64_t fix = borrow != 0 ? C : 0;
  borrow = 0;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    d.v[i] = sub_borrow(d.v[i], i == 0 ? fix : 0, borrow);
  }
  return d;
}

// a^−1 mod p for a canonical a; 0 gives 0.
[[nodiscard]] Fe inverse(const Fe& a);

// The point steps below take the product path as a template argument, so that a whole sum runs
// on one path with its products inlined; every path of KYV_PRODUCT_PATHS is instantiated in
// the library.

// A point in Jacobian coordinates (X/Z², Y/Z³), or the point at infinity.
struct Jacobian {
  Fe x{};
  Fe y{};
  Fe z{{1, 0, 0, 0}};
  bool infinity = true;
};

// p = 2p. Y = 0 (no such point on secp256k1, but exact all the same) gives infinity.
template <Path P = default_path>
void double_point(Jacobian& p);

// p = p + (x, y) for an affine point (x, y) on the curve, exact in every case: p at infinity
// takes the point, p equal to it doubles, p opposite to it gives infinity.
template <Path P = default_path>
void add_affine(Jacobian& p, const Fe& x, const Fe& y);

// (x1, y1) + (x2, y2) for two affine points on the curve, exact in every case like
// `add_affine`; cheaper than adding the second to the first as a Jacobian point, since Z = 1.
template <Path P = default_path>
[[nodiscard]] Jacobian sum_affine(const Fe& x1, const Fe& y1, const Fe& x2, const Fe& y2);

// p[c] = p[c] + (x[c], y[c]) for the four lanes, the same as four `add_affine` calls: the
// lanes' field products are issued step by step side by side, so the four independent chains
// overlap in the multiplier. A lane at infinity or meeting an equal or opposite point sends all
// four through `add_affine`.
template <Path P = default_path>
void add_affine4(std::span<Jacobian, 4> p, const std::array<Fe, 4>& x, const std::array<Fe, 4>& y);

// An affine point, or the point at infinity when not `finite` (so `Affine{}` is infinity). No
// member initialisers: the sums' scratch arrays of them stay uninitialised until written.
struct Affine {
  Fe x;
  Fe y;
  bool finite;
};

// The most additions one `add_affine_batch` call takes.
inline constexpr std::size_t affine_batch_max = 256;

// p[i] = p[i] + q[i] for every i < p.size() (q.size() == p.size() <= affine_batch_max), in
// affine coordinates, exact in every case: infinity on either side takes the other point, equal
// points double, opposite points give infinity. q must not overlap p, whose x coordinates are
// written while q is still read. The slopes' denominators share one inversion
// (Montgomery's trick), so an addition costs three products for its share of it and then two
// products and a squaring, against eight products and three squarings of `add_affine` and its
// share of the return to affine coordinates.
template <Path P = default_path>
void add_affine_batch(std::span<Affine> p, std::span<const Affine> q);

}  // namespace kyv::detail::secp
