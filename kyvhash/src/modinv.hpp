// Inversion modulo a prime M = 2^256 − C by Bernstein and Yang's divsteps, in variable time:
// batches of 62 steps decided on the low bits alone and then applied to the full values as one
// 2×2 matrix, with the cofactors kept modulo M.
//
// Internal to the library; a plain value computation, any thread. Used where the modulus is the
// secp256k1 field prime (the curve sums' shared inversion).
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>

#include "uint.hpp"

namespace kyv::detail::modinv {

// A signed integer in five limbs of 62 bits, least significant first: limbs 0 to 3 in
// [0, 2^62), the top limb signed.
struct S62 {
  std::int64_t v[5];
};

inline constexpr std::uint64_t low62 = (std::uint64_t{1} << 62) - 1;

[[nodiscard]] constexpr S62 to_s62(const UInt<4>& x) {
  S62 r{};
  for (unsigned i = 0; i < 5; ++i) {
    const unsigned pos = 62 * i;
    const unsigned limb = pos / 64;
    const unsigned bit = pos % 64;
    std::uint64_t w = x.v[limb] >> bit;
    if (bit > 2 && limb < 3) {
      w |= x.v[limb + 1] << (64 - bit);
    }
    r.v[i] = static_cast<std::int64_t>(i < 4 ? w & low62 : w);
  }
  return r;
}

// For a value in [0, 2^256) with limbs 0 to 3 in range.
[[nodiscard]] constexpr UInt<4> from_s62(const S62& a) {
  UInt<4> r{};
  for (unsigned i = 0; i < 5; ++i) {
    const unsigned pos = 62 * i;
    const unsigned limb = pos / 64;
    const unsigned bit = pos % 64;
    const auto w = static_cast<std::uint64_t>(a.v[i]);
    r.v[limb] |= w << bit;
    if (bit > 2 && limb < 3) {
      r.v[limb + 1] |= w >> (64 - bit);
    }
  }
  return r;
}

// The transition of 62 divsteps: 2^62·(f', g') = (u·f + v·g, q·f + r·g).
struct Matrix {
  std::int64_t u, v, q, r;
};

// 62 divsteps on the low bits of f (odd) and g, from `delta`; returns the new delta. A step
// with g even halves g; with g odd and delta > 0 it first replaces (f, g) by (g, −f); then it
// halves g + f. Runs of even g are taken at once by counting zero bits, and while delta ≤ 0 no
// exchange can come for 1 − delta steps, so those add the multiple w·f of f that clears up to six
// low bits of g in one go (w from f's inverse modulo 2^6).
[[nodiscard]] inline std::int64_t divsteps62(std::int64_t delta, std::uint64_t f, std::uint64_t g,
                                             Matrix& t) {
  std::uint64_t u = 1, v = 0, q = 0, r = 1;  // two's complement, wrapping
  int left = 62;
  for (;;) {
    const int zeros = std::countr_zero(g | (~std::uint64_t{0} << left));
    g >>= zeros;
    u <<= zeros;
    v <<= zeros;
    delta += zeros;
    left -= zeros;
    if (left == 0) {
      break;
    }
    if (delta > 0) {
      delta = -delta;
      const std::uint64_t f0 = f, u0 = u, v0 = v;
      f = g;
      g = 0 - f0;
      u = q;
      q = 0 - u0;
      v = r;
      r = 0 - v0;
    }
    std::int64_t limit = 1 - delta;
    if (limit > left) {
      limit = left;
    }
    if (limit > 6) {
      limit = 6;
    }
    std::uint64_t inv = f;  // f·f ≡ 1 (mod 8) for odd f
    inv *= 2 - f * inv;     // now modulo 2^6
    const std::uint64_t w = (0 - g * inv) & ((std::uint64_t{1} << limit) - 1);
    g += f * w;
    q += u * w;
    r += v * w;
  }
  t = {static_cast<std::int64_t>(u), static_cast<std::int64_t>(v), static_cast<std::int64_t>(q),
       static_cast<std::int64_t>(r)};
  return delta;
}

// Limbs 0 to 3 carried back into [0, 2^62), the top limb taking the rest.
inline void carry_limbs(S62& a) {
  for (unsigned i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 62;
    a.v[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(a.v[i]) & low62);
  }
}

// (a, b) = (u·a + v·b + ma·m, q·a + r·b + mb·m) / 2^62, where the caller's ma and mb make both
// sums multiples of 2^62 (zero when a and b are the divsteps' own f and g).
inline void combine(S62& a, S62& b, const Matrix& t, std::uint64_t ma, std::uint64_t mb,
                    const S62& m) {
  i128 ca = 0;
  i128 cb = 0;
  for (unsigned i = 0; i < 5; ++i) {
    ca += static_cast<i128>(t.u) * a.v[i] + static_cast<i128>(t.v) * b.v[i] +
          static_cast<i128>(ma) * m.v[i];
    cb += static_cast<i128>(t.q) * a.v[i] + static_cast<i128>(t.r) * b.v[i] +
          static_cast<i128>(mb) * m.v[i];
    if (i == 0) {
      assert((static_cast<std::uint64_t>(ca) & low62) == 0 &&
             (static_cast<std::uint64_t>(cb) & low62) == 0);
    } else {
      a.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(ca) & low62);
      b.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cb) & low62);
    }
    ca >>= 62;
    cb >>= 62;
  }
  a.v[4] = static_cast<std::int64_t>(ca);
  b.v[4] = static_cast<std::int64_t>(cb);
}

template <std::uint64_t C>
struct Inverter {
  static constexpr UInt<4> modulus_u{
      {0 - C, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};
  static constexpr S62 modulus = to_s62(modulus_u);
  // M^−1 modulo 2^62 (M odd), by Newton's iteration.
  static constexpr std::uint64_t modulus_inverse = [] {
    const std::uint64_t m = modulus_u.v[0];
    std::uint64_t x = m;
    for (int i = 0; i < 6; ++i) {
      x *= 2 - m * x;
    }
    return x & low62;
  }();

  [[nodiscard]] static bool is_negative(const S62& a) { return a.v[4] < 0; }

  // a + M·s for s = ±1, limbs carried back into range.
  static void add_modulus(S62& a, std::int64_t s) {
    for (unsigned i = 0; i < 5; ++i) {
      a.v[i] += s * modulus.v[i];
    }
    carry_limbs(a);
  }

  // a in (−M, 2M) to [0, M).
  static void normalize(S62& a) {
    if (is_negative(a)) {
      add_modulus(a, 1);
      return;
    }
    S62 b = a;
    add_modulus(b, -1);
    if (!is_negative(b)) {
      a = b;
    }
  }

  // (d, e) = (u·d + v·e, q·d + r·e) / 2^62 modulo M, for d, e in [0, M): the multiples md·M
  // and me·M make the sums divisible by 2^62; the results land in (−M, 2M) and are normalised.
  static void update_de(S62& d, S62& e, const Matrix& t) {
    const auto d0 = static_cast<std::uint64_t>(d.v[0]);
    const auto e0 = static_cast<std::uint64_t>(e.v[0]);
    const std::uint64_t low_d =
        static_cast<std::uint64_t>(t.u) * d0 + static_cast<std::uint64_t>(t.v) * e0;
    const std::uint64_t low_e =
        static_cast<std::uint64_t>(t.q) * d0 + static_cast<std::uint64_t>(t.r) * e0;
    combine(d, e, t, (0 - low_d * modulus_inverse) & low62, (0 - low_e * modulus_inverse) & low62,
            modulus);
    normalize(d);
    normalize(e);
  }

  // x^−1 mod M for x in [0, M); 0 gives 0. Invariants: f ≡ d·x and g ≡ e·x (mod M); the steps
  // end with g = 0 and f = ±1 (M is prime), so the inverse is ±d.
  [[nodiscard]] static UInt<4> inverse(const UInt<4>& x) {
    assert(x < modulus_u);
    if ((x.v[0] | x.v[1] | x.v[2] | x.v[3]) == 0) {
      return x;
    }
    S62 f = modulus;
    S62 g = to_s62(x);
    S62 d{};
    S62 e{{1, 0, 0, 0, 0}};
    std::int64_t delta = 1;
    while ((g.v[0] | g.v[1] | g.v[2] | g.v[3] | g.v[4]) != 0) {
      Matrix t;
      delta = divsteps62(delta, static_cast<std::uint64_t>(f.v[0]),
                         static_cast<std::uint64_t>(g.v[0]), t);
      update_de(d, e, t);
      combine(f, g, t, 0, 0, modulus);
    }
    if (is_negative(f)) {
      // −d modulo M is M − d, in (0, M) for d in (0, M).
      S62 z = modulus;
      for (unsigned i = 0; i < 5; ++i) {
        z.v[i] -= d.v[i];
      }
      carry_limbs(z);
      d = z;
    }
    const UInt<4> out = from_s62(d);
    assert(out < modulus_u);
    return out;
  }
};

}  // namespace kyv::detail::modinv
