// Inversion modulo p = 2^256 - 36113 (and the secp256k1 field prime) and the residue operations
// it is built from.
#include "uint.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#if defined(KYV_DEBUG_CHECKS) && defined(NDEBUG)
#error "debug checks were asked for, yet NDEBUG compiles every assert() out"
#endif

namespace kyv::detail {

namespace {

// BMI2 (mulx) and ADX (adcx, adox): bits 8 and 19 of EBX in CPUID leaf 7, subleaf 0. They are
// plain integer instructions, so no operating-system support is needed beyond the processor's.
bool has_bmi2_adx() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0;
#else
  return false;
#endif
}

// Whether the operating system saves the vector state whose XCR0 bits are `state`: OSXSAVE
// (bit 27 of ECX in CPUID leaf 1), then XCR0 itself.
bool os_saves(unsigned state) noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) {
    return false;
  }
  unsigned xcr0 = 0, xcr0_high = 0;
  asm("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  return (xcr0 & state) == state;
#else
  static_cast<void>(state);
  return false;
#endif
}

// The CPUID leaf 7, subleaf 0 EBX bits `needed` all set.
bool has_leaf7(unsigned needed) noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  return (ebx & needed) == needed;
#else
  static_cast<void>(needed);
  return false;
#endif
}

// AVX2: bit 5 of EBX in leaf 7, with the SSE and AVX states (XCR0 bits 1, 2) saved.
bool has_avx2() noexcept {
#if defined(__x86_64__)
  return os_saves(0x6) && has_leaf7(bit_AVX2);
#else
  return false;
#endif
}

// AVX512F, AVX512-IFMA and AVX512VL: bits 16, 21 and 31 of EBX in leaf 7, with the SSE, AVX,
// opmask and both upper-register states (XCR0 bits 1, 2, 5, 6, 7) saved.
bool has_avx512_ifma() noexcept {
#if defined(__x86_64__)
  return os_saves(0xe6) && has_leaf7(bit_AVX512F | bit_AVX512IFMA | bit_AVX512VL);
#else
  return false;
#endif
}

}  // namespace

bool path_supported(Path path) noexcept {
  static const bool bmi2_adx = has_bmi2_adx();
  static const bool avx2 = bmi2_adx && has_avx2();
  // Every path runs the slower ones too, so that KYV_PRODUCT_PATH can name any of them.
  static const bool avx512_ifma = avx2 && has_avx512_ifma();
  switch (path) {
    case Path::baseline:
      return true;
    case Path::bmi2_adx:
      return bmi2_adx;
    case Path::avx2:
      return avx2;
    case Path::avx512_ifma:
      return avx512_ifma;
  }
  return false;
}

PathChoice choose_path(const char* wanted, Path fastest) noexcept {
  if (wanted == nullptr || *wanted == '\0') {
    return {fastest, PathChoice::Refusal::none};
  }
  for (const Path path : all_paths) {
    if (std::string_view(wanted) == path_name(path)) {
      return path <= fastest ? PathChoice{path, PathChoice::Refusal::none}
                             : PathChoice{fastest, PathChoice::Refusal::lacking};
    }
  }
  return {fastest, PathChoice::Refusal::unknown};
}

namespace {

// The names KYV_PRODUCT_PATH takes, for the line that refuses an unknown one: "a, b, c or d".
constexpr auto known_paths = [] {
  constexpr std::size_t count = std::size(all_paths);
  std::array<char, 256> text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view joint = i == 0 ? "" : i + 1 == count ? " or " : ", ";
    for (const std::string_view part : {joint, path_name(all_paths[i])}) {
      for (const char c : part) {
        text[at++] = c;
      }
    }
  }
  return text;
}();

}  // namespace

Path best_path() noexcept {
  static const Path chosen = [] {
    Path fastest = all_paths[0];
    for (const Path path : all_paths) {
      fastest = path_supported(path) ? path : fastest;
    }
    // Read once, before any thread of ours could change the environment.
    const char* wanted = std::getenv("KYV_PRODUCT_PATH");
    const PathChoice choice = choose_path(wanted, fastest);
    const std::string_view used = path_name(choice.path);
    // One line each, the value cut short: it is outside input of any length.
    if (choice.refusal == PathChoice::Refusal::lacking) {
      std::fprintf(stderr,
                   "kyvhash: KYV_PRODUCT_PATH=%s: this processor lacks that path - using %.*s\n",
                   wanted, static_cast<int>(used.size()), used.data());
    } else if (choice.refusal == PathChoice::Refusal::unknown) {
      std::fprintf(stderr, "kyvhash: KYV_PRODUCT_PATH=%.40s: unknown path (%s) - using %.*s\n",
                   wanted, known_paths.data(), static_cast<int>(used.size()), used.data());
    }
    std::fflush(stderr);
    return choice.path;
  }();
  return chosen;
}

namespace {

using U4 = UInt<4>;
using limb = std::uint64_t;

bool is_zero(const U4& x) {
  return (x.v[0] | x.v[1] | x.v[2] | x.v[3]) == 0;
}

limb magnitude(std::int64_t s) {
  return s < 0 ? 0 - static_cast<limb>(s) : static_cast<limb>(s);
}

// Add and subtract with a carry (or borrow) of 0 or 1 in and out. On x86-64 the intrinsics keep the
// carry in the flags; the 128-bit form compiles to spills and wide reloads there.
#if defined(__x86_64__)
limb add_carry(limb a, limb b, limb& carry) {
  assert(carry <= 1);
  unsigned long long out;
  carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
  return out;
}
limb sub_borrow(limb a, limb b, limb& borrow) {
  assert(borrow <= 1);
  unsigned long long out;
  borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
  return out;
}
#else
limb add_carry(limb a, limb b, limb& carry) {
  const u128 t = static_cast<u128>(a) + b + carry;
  carry = static_cast<limb>(t >> 64);
  return static_cast<limb>(t);
}
limb sub_borrow(limb a, limb b, limb& borrow) {
  const u128 t = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<limb>(t >> 64) & 1u;
  return static_cast<limb>(t);
}
#endif

// The inversion modulo p = 2^256 - C by Lehmer's method and the residue operations it is built
// from, for a prime p whose C < 2^34 (so top·C and c·C stay within 128 bits).
template <limb C>
struct Lehmer {
  // The modulus and its canonical residues (Mod's, for a C of up to 34 bits).
  struct M {
    static constexpr U4 modulus{{0 - C, ~limb{0}, ~limb{0}, ~limb{0}}};
    // x >= p exactly when x + C overflows, and then x + C (mod 2^256) is x - p.
    [[nodiscard]] static constexpr U4 canonical(const U4& x) {
      U4 r{};
      limb carry = C;
      for (std::size_t i = 0; i < 4; ++i) {
        const u128 s = static_cast<u128>(x.v[i]) + carry;
        r.v[i] = static_cast<limb>(s);
        carry = static_cast<limb>(s >> 64);
      }
      return select(carry != 0, r, x);
    }
    [[nodiscard]] static constexpr bool is_canonical(const U4& x) { return x < modulus; }
  };
  static_assert(C % 2 == 1 && C < (limb{1} << 34));

  // A five-limb value, least significant first.
  struct Wide {
    limb w[5];
  };

  // x·m, exact.
  [[gnu::always_inline]] static Wide times(const U4& x, limb m) {
    Wide r;
    u128 t = static_cast<u128>(x.v[0]) * m;
    r.w[0] = static_cast<limb>(t);
    t = static_cast<u128>(x.v[1]) * m + static_cast<limb>(t >> 64);
    r.w[1] = static_cast<limb>(t);
    t = static_cast<u128>(x.v[2]) * m + static_cast<limb>(t >> 64);
    r.w[2] = static_cast<limb>(t);
    t = static_cast<u128>(x.v[3]) * m + static_cast<limb>(t >> 64);
    r.w[3] = static_cast<limb>(t);
    r.w[4] = static_cast<limb>(t >> 64);
    return r;
  }

  [[gnu::always_inline]] static U4 low(const Wide& z) {
    return U4{{z.w[0], z.w[1], z.w[2], z.w[3]}};
  }

  // The canonical residue of a five-limb value: the top limb folds in as top·C < 2^80, and a
  // carry out of that leaves a value so small that adding C cannot carry again.
  [[gnu::always_inline]] static U4 reduce_wide(const Wide& z) {
    const u128 t = static_cast<u128>(z.w[4]) * C + z.w[0];
    U4 r;
    r.v[0] = static_cast<limb>(t);
    limb carry = 0;
    r.v[1] = add_carry(z.w[1], static_cast<limb>(t >> 64), carry);
    r.v[2] = add_carry(z.w[2], 0, carry);
    r.v[3] = add_carry(z.w[3], 0, carry);
    r.v[0] += carry * C;
    return M::canonical(r);
  }

  // p - x for x <= p, as a value in [0, p] (p itself for 0).
  [[gnu::always_inline]] static U4 complement(const U4& x) {
    limb borrow = 0;
    U4 d;
    for (std::size_t i = 0; i < 4; ++i) {
      d.v[i] = sub_borrow(M::modulus.v[i], x.v[i], borrow);
    }
    return d;
  }

  // x, or p - x when `negate`, chosen without a branch: the signs of the cofactors follow the
  // parity of the Lehmer step count, which no predictor guesses.
  [[gnu::always_inline]] static U4 signed_operand(const U4& x, bool negate) {
    return select(negate, complement(x), x);
  }

  // s·x + t·y mod p for canonical x, y and |s| + |t| < 2^64: a negative factor multiplies p - x
  // instead of x, so both terms are non-negative and one reduction finishes the sum.
  [[gnu::always_inline]] static U4 combine_mod(const U4& x, const U4& y, std::int64_t s,
                                               std::int64_t t) {
    const Wide a = times(signed_operand(x, s < 0), magnitude(s));
    const Wide b = times(signed_operand(y, t < 0), magnitude(t));
    Wide z;
    limb carry = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      z.w[i] = add_carry(a.w[i], b.w[i], carry);
    }
    assert(carry == 0);
    return reduce_wide(z);
  }

  [[gnu::always_inline]] static U4 negate_wrap(const U4& x) { return ~x + U4{{1, 0, 0, 0}}; }

  static U4 add_mod(const U4& a, const U4& b) {
    assert(M::is_canonical(a) && M::is_canonical(b));
    // a + b < 2p. With a carry out, the sum minus p is s + C and fits; without one, s >= p
    // exactly when s + C carries.
    U4 s;
    limb carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      s.v[i] = add_carry(a.v[i], b.v[i], carry);
    }
    U4 t;
    limb carry2 = 0;
    t.v[0] = add_carry(s.v[0], C, carry2);
    for (std::size_t i = 1; i < 4; ++i) {
      t.v[i] = add_carry(s.v[i], 0, carry2);
    }
    return select((carry | carry2) != 0, t, s);
  }

  static U4 subtract_mod(const U4& a, const U4& b) {
    assert(M::is_canonical(a) && M::is_canonical(b));
    // A borrow means a - b + 2^256 was formed; adding p instead is subtracting C.
    U4 d;
    limb borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      d.v[i] = sub_borrow(a.v[i], b.v[i], borrow);
    }
    U4 e;
    limb borrow2 = 0;
    e.v[0] = sub_borrow(d.v[0], C, borrow2);
    for (std::size_t i = 1; i < 4; ++i) {
      e.v[i] = sub_borrow(d.v[i], 0, borrow2);
    }
    return select(borrow != 0, e, d);
  }

  static U4 scale_mod(const U4& a, std::int64_t s) {
    assert(M::is_canonical(a));
    // a·s ≡ |s|·(p - a) for negative s; p - 0 = p reduces to 0.
    return reduce_wide(times(signed_operand(a, s < 0), magnitude(s)));
  }

  static U4 divide_power2_mod(const U4& a, unsigned k) {
    assert(M::is_canonical(a));
    assert(k >= 1 && k <= 64);
    // c·p ≡ -c·C (mod 2^k), so c = a·C^-1 mod 2^k makes a + c·p divisible by 2^k.
    constexpr limb c_inverse = [] {
      limb x = C;  // C·C ≡ 1 (mod 8) for odd C; each step doubles the correct bits
      for (int i = 0; i < 5; ++i) {
        x *= 2 - C * x;
      }
      return x;
    }();
    static_assert(C * c_inverse == 1);
    limb c = a.v[0] * c_inverse;
    if (k < 64) {
      c &= (limb{1} << k) - 1;
    }
    // a + c·p = a - c·C + c·2^256, five limbs; (a + c·p) / 2^k < (p + (2^k - 1)·p) / 2^k = p.
    const u128 cc = static_cast<u128>(c) * C;
    limb w[5];
    limb borrow = 0;
    w[0] = sub_borrow(a.v[0], static_cast<limb>(cc), borrow);
    w[1] = sub_borrow(a.v[1], static_cast<limb>(cc >> 64), borrow);
    w[2] = sub_borrow(a.v[2], 0, borrow);
    w[3] = sub_borrow(a.v[3], 0, borrow);
    w[4] = c - borrow;
    U4 r;
    for (std::size_t i = 0; i < 4; ++i) {
      r.v[i] = k == 64 ? w[i + 1] : (w[i] >> k) | (w[i + 1] << (64 - k));
    }
    assert(M::is_canonical(r));
    return r;
  }

  // a·s + b·t modulo 2^256 (the body of linear_positive, inlined into the inversion loop).
  [[gnu::always_inline]] static U4 linear_combination(const U4& a, const U4& b, std::int64_t s,
                                                      std::int64_t t) {
    assert(s >= 0 || t >= 0);
    // Each term modulo 2^256, negated without a branch ((x ^ m) - m) when its factor is.
    const U4 x = low(times(a, magnitude(s)));
    const U4 y = low(times(b, magnitude(t)));
    const limb ms = 0 - static_cast<limb>(s < 0);
    const limb mt = 0 - static_cast<limb>(t < 0);
    U4 r;
    limb carry = (ms & 1u) + (mt & 1u);
    for (std::size_t i = 0; i < 4; ++i) {
      const u128 sum = static_cast<u128>(x.v[i] ^ ms) + (y.v[i] ^ mt) + carry;
      r.v[i] = static_cast<limb>(sum);
      carry = static_cast<limb>(sum >> 64);
    }
    return r;
  }

  static constexpr U4 one{{1, 0, 0, 0}};

  // Divides the even one of a value and its cofactor by the power of two that makes the value
  // odd: whole zero limbs first, then the trailing zero bits. The value is not zero.
  static void make_odd(U4& value, U4& cofactor) {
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
  static U4 difference(const U4& a, const U4& b) { return a + negate_wrap(b); }

  // One binary step: make both odd, then replace the larger by the difference (even again).
  static void binary_step(U4& a, U4& b, U4& s, U4& r) {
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
  static std::int64_t window62(const U4& x, unsigned shift) {
    const unsigned limb = shift / 64;
    const unsigned bit = shift % 64;
    std::uint64_t w = x.v[limb] >> bit;
    if (bit != 0 && limb + 1 < 4) {
      w |= x.v[limb + 1] << (64 - bit);
    }
    return static_cast<std::int64_t>(w & ((std::uint64_t{1} << 62) - 1));
  }

  static U4 inverse(U4 x) {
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
            const std::int64_t q = r0 / r1;
            const std::int64_t r2 = r0 % r1;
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
          return combine_mod(r, s, g0, h0);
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
      const std::int64_t uh = window62(u, shift);
      const std::int64_t vh = window62(v, shift);
      // Knuth's Lehmer steps on the leading bits, with the matrix (A, B; C, D) taking (u, v) to
      // (A·u + B·v, C·u + D·v). The two ends of the approximation, (uh + A) / (vh + C) and
      // (uh + B) / (vh + D), each run their own Euclid sequence, whose next divisor is the
      // current remainder; a quotient is taken while both ends agree on it.
      std::int64_t ma = 1, mb = 0, mc = 0, md = 1;
      std::int64_t n1 = uh + 1, d1 = vh;  // uh + A, vh + C
      std::int64_t n2 = uh, d2 = vh + 1;  // uh + B, vh + D
      int steps = 0;
      while (steps < 32 && d1 > 0) {
        const auto un = static_cast<limb>(n1);
        const auto ud = static_cast<limb>(d1);
        const auto q = static_cast<std::int64_t>(un / ud);
        const auto rem1 = static_cast<std::int64_t>(un % ud);
        if (q == 0 || q >= limit31) {
          break;
        }
        // q·d2 may overflow when q is wrong for this end, and is then above n2 < 2^63: the
        // quotient fails either way. A zero d2 fails here too.
        std::int64_t qd2;
        if (__builtin_mul_overflow(q, d2, &qd2) || qd2 > n2 || n2 - qd2 >= d2) {
          break;
        }
        const std::int64_t rem2 = n2 - qd2;
        const std::int64_t nc = ma - q * mc;
        const std::int64_t nd = mb - q * md;
        if (nc <= -limit31 || nc >= limit31 || nd <= -limit31 || nd >= limit31) {
          break;
        }
        ma = mc;
        mb = md;
        mc = nc;
        md = nd;
        n1 = d1;
        d1 = rem1;
        n2 = d2;
        d2 = rem2;
        ++steps;
      }
      if (steps >= 2) {
        const U4 nu = linear_combination(u, v, ma, mb);
        const U4 nv = linear_combination(u, v, mc, md);
        const U4 nsu = combine_mod(su, sv, ma, mb);
        const U4 nsv = combine_mod(su, sv, mc, md);
        u = nu;
        v = nv;
        su = nsu;
        sv = nsv;
      } else {
        binary_step(a, b, s, r);
      }
    }
  }
};

}  // namespace

U4 add_mod(const U4& a, const U4& b) {
  return Lehmer<36113>::add_mod(a, b);
}
U4 subtract_mod(const U4& a, const U4& b) {
  return Lehmer<36113>::subtract_mod(a, b);
}
U4 scale_mod(const U4& a, std::int64_t s) {
  return Lehmer<36113>::scale_mod(a, s);
}
U4 divide_power2_mod(const U4& a, unsigned k) {
  return Lehmer<36113>::divide_power2_mod(a, k);
}
U4 linear_positive(const U4& a, const U4& b, std::int64_t s, std::int64_t t) {
  return Lehmer<36113>::linear_combination(a, b, s, t);
}
U4 inverse256(U4 x) {
  return Lehmer<36113>::inverse(x);
}
template <std::uint64_t C>
U4 inverse_lehmer(U4 x) {
  return Lehmer<C>::inverse(x);
}
template U4 inverse_lehmer<0x1000003d1>(U4 x);

}  // namespace kyv::detail
