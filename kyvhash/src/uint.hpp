// Fixed-width unsigned integers and arithmetic modulo primes of the form 2^(64L) - C.
//
// Everything here is a plain value computation: no allocation, no shared state, callable from
// any thread at once. Every modular result is the canonical residue in [0, p), so any exact
// method of computing it gives the same bits as the GPU kernels.
#pragma once

#include <array>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bytes.hpp"

// The small word functions of the hot loops (shifts, rotations, the mixing functions) are
// inlined by force: left to itself the compiler keeps some of them out of line, calls with
// constant counts included. Sanitized builds leave it to the compiler, whose instrumented
// inlining would otherwise take a quarter of an hour on one unit.
#ifdef KYV_SANITIZED
#define KYV_FORCE_INLINE
#else
#define KYV_FORCE_INLINE gnu::always_inline
#endif

namespace kyv::detail {

__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

// The instruction forms of the 4-limb modular products, slowest first (the order of preference
// read backwards). Every path gives the same values; they differ only in speed and in the
// processors that run them:
// - baseline: any x86-64 processor (mul, adc); plain C++ elsewhere;
// - bmi2_adx: mulx with the two carry chains of adcx and adox: processors with BMI2 and ADX;
// - avx2: bmi2_adx's products, and eight 4-limb power chains modulo 2^256 - 189 at once in the
//   vector lanes of AVX2: processors with BMI2, ADX and AVX2 whose operating system keeps the
//   vector state;
// - avx512_ifma: bmi2_adx's products, and eight 4-limb fixed-exponent power chains at once in the
//   vector lanes of AVX-512 IFMA: processors with BMI2, ADX, AVX2, AVX512F, AVX512-IFMA and
//   AVX512VL whose operating system keeps the vector state.
// This list is the one place the paths are written: the enum, their names, the dispatch
// (on_path), every explicit instantiation over the paths and the tests' paths are made from it,
// so a new path is its own unit and one line here (path_supported's switch then asks for its
// processor test).
#define KYV_PRODUCT_PATHS(X) \
  X(baseline)                \
  X(bmi2_adx)                \
  X(avx2)                    \
  X(avx512_ifma)

enum class Path : unsigned char {
#define KYV_PATH_ENUMERATOR(name) name,
  KYV_PRODUCT_PATHS(KYV_PATH_ENUMERATOR)
#undef KYV_PATH_ENUMERATOR
};

// Every path, in the enum's order (slowest first).
inline constexpr Path all_paths[] = {
#define KYV_PATH_ELEMENT(name) Path::name,
    KYV_PRODUCT_PATHS(KYV_PATH_ELEMENT)
#undef KYV_PATH_ELEMENT
};

// The path of the single 4-limb products within P: avx2 and avx512_ifma add only vector power
// chains to bmi2_adx.
[[nodiscard]] constexpr Path scalar_path(Path p) {
  return p == Path::baseline ? Path::baseline : Path::bmi2_adx;
}

// The path of code that does not choose one: what every processor the build targets runs.
#if defined(__BMI2__) && defined(__ADX__)
inline constexpr Path default_path = Path::bmi2_adx;
#else
inline constexpr Path default_path = Path::baseline;
#endif

// The path the library computes with: the fastest this processor runs (avx512_ifma, else avx2,
// else bmi2_adx, else baseline), or the slower one the environment variable KYV_PRODUCT_PATH names,
// so that every path can be run and timed on one machine. Settled once per process on the first
// call (a refused value is reported then, see choose_path); any thread, never throws.
[[nodiscard]] Path best_path() noexcept;

// Whether this processor runs `path` (whatever KYV_PRODUCT_PATH says).
[[nodiscard]] bool path_supported(Path path) noexcept;

// The path's name in the list above ("baseline", "bmi2_adx", ...): the names KYV_PRODUCT_PATH
// takes.
[[nodiscard]] constexpr std::string_view path_name(Path path) noexcept {
  switch (path) {
#define KYV_PATH_NAME(name) \
  case Path::name:          \
    return #name;
    KYV_PRODUCT_PATHS(KYV_PATH_NAME)
#undef KYV_PATH_NAME
  }
  return path_name(all_paths[0]);
}

// Calls f.template operator()<P>() for the path P equal to `path` and returns what it returns,
// so that a whole computation is chosen once and every product inside it runs on one path,
// inlined.
template <class F>
decltype(auto) on_path(Path path, F&& f) {
  switch (path) {
#define KYV_PATH_CASE(name) \
  case Path::name:          \
    return f.template operator()<Path::name>();
    KYV_PRODUCT_PATHS(KYV_PATH_CASE)
#undef KYV_PATH_CASE
  }
  return f.template operator()<all_paths[0]>();
}

// The outcome of KYV_PRODUCT_PATH: the path to use, and why the value was refused, if it was.
struct PathChoice {
  enum class Refusal : unsigned char { none, lacking, unknown };
  Path path;
  Refusal refusal;
};

// The path for the value `wanted` of KYV_PRODUCT_PATH (null or empty: unset) on a processor
// whose fastest path is `fastest` (and which runs every slower one). The value may only narrow the
// choice: a path name no faster than `fastest` is taken; a faster one (lacking) or any other text
// (unknown) is refused, and `fastest` is used.
[[nodiscard]] PathChoice choose_path(const char* wanted, Path fastest) noexcept;

// An unsigned integer of 64·L bits, limbs least significant first. All arithmetic wraps
// modulo 2^(64L).
template <std::size_t L>
struct UInt {
  static_assert(L == 1 || L == 2 || L == 4 || L == 8);
  static constexpr std::size_t limbs = L;

  std::array<std::uint64_t, L> v;

  friend constexpr bool operator==(const UInt&, const UInt&) = default;

  // Whole-value order: the most significant limb decides first.
  friend constexpr std::strong_ordering operator<=>(const UInt& a, const UInt& b) {
    for (std::size_t i = L; i-- > 0;) {
      if (a.v[i] != b.v[i]) {
        return a.v[i] <=> b.v[i];
      }
    }
    return std::strong_ordering::equal;
  }

  // Addition modulo 2^(64L); the carry out of the top limb is dropped.
  friend constexpr UInt operator+(const UInt& a, const UInt& b) {
    UInt r{};
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < L; ++i) {
      const u128 s = static_cast<u128>(a.v[i]) + b.v[i] + carry;
      r.v[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    return r;
  }

  friend constexpr UInt operator^(const UInt& a, const UInt& b) {
    UInt r{};
    for (std::size_t i = 0; i < L; ++i) {
      r.v[i] = a.v[i] ^ b.v[i];
    }
    return r;
  }
  friend constexpr UInt operator&(const UInt& a, const UInt& b) {
    UInt r{};
    for (std::size_t i = 0; i < L; ++i) {
      r.v[i] = a.v[i] & b.v[i];
    }
    return r;
  }
  friend constexpr UInt operator|(const UInt& a, const UInt& b) {
    UInt r{};
    for (std::size_t i = 0; i < L; ++i) {
      r.v[i] = a.v[i] | b.v[i];
    }
    return r;
  }
  friend constexpr UInt operator~(const UInt& a) {
    UInt r{};
    for (std::size_t i = 0; i < L; ++i) {
      r.v[i] = ~a.v[i];
    }
    return r;
  }
};

// Logical shift right by n bits, 0 <= n < 64L; zeros enter at the top. Meant for constant n,
// where the limb selection folds away: always inlined, so that it does (out of line, every
// limb would be picked by a run-time index).
template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> shr(const UInt<L>& x, unsigned n) {
  assert(n < 64 * L);
  const std::size_t limb = n / 64;
  const unsigned bit = n % 64;
  UInt<L> r{};
  for (std::size_t i = 0; i + limb < L; ++i) {
    const std::uint64_t lo = x.v[i + limb];
    const std::uint64_t hi = i + limb + 1 < L ? x.v[i + limb + 1] : 0;
    r.v[i] = bit == 0 ? lo : (lo >> bit) | (hi << (64 - bit));
  }
  return r;
}

// Rotation right by n bits across limb boundaries, 0 < n < 64L; inlined as shr.
template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> ror(const UInt<L>& x, unsigned n) {
  assert(n > 0 && n < 64 * L);
  const std::size_t limb = n / 64;
  const unsigned bit = n % 64;
  UInt<L> r{};
  for (std::size_t i = 0; i < L; ++i) {
    const std::uint64_t lo = x.v[(i + limb) % L];
    const std::uint64_t hi = x.v[(i + limb + 1) % L];
    r.v[i] = bit == 0 ? lo : (lo >> bit) | (hi << (64 - bit));
  }
  return r;
}

// Rotation left by n bits, 0 < n < 64L: the same as rotating right by 64L - n.
template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> rol(const UInt<L>& x, unsigned n) {
  assert(n > 0 && n < 64 * L);
  return ror(x, static_cast<unsigned>(64 * L - n));
}

// Widening to M >= L limbs; the upper limbs are zero.
template <std::size_t M, std::size_t L>
[[nodiscard]] constexpr UInt<M> widen(const UInt<L>& x) {
  static_assert(M >= L);
  UInt<M> r{};
  for (std::size_t i = 0; i < L; ++i) {
    r.v[i] = x.v[i];
  }
  return r;
}

// A constant from hexadecimal digits, most significant first (for tables and tests written as
// numbers). At most 16·L digits; anything else is a compile-time error.
template <std::size_t L>
[[nodiscard]] consteval UInt<L> from_hex(std::string_view hex) {
  if (hex.size() > 16 * L) {
    throw "hex constant too long";
  }
  UInt<L> r{};
  std::size_t bit = 0;
  for (std::size_t k = hex.size(); k-- > 0; bit += 4) {
    const int d = hex_digit(hex[k]);
    if (d < 0) {
      throw "not a hex digit";
    }
    r.v[bit / 64] |= static_cast<std::uint64_t>(d) << (bit % 64);
  }
  return r;
}

// yes ? a : b, limb by limb (conditional moves). A conditional on the whole value compiles to
// a pointer select and wide copies, and a mask-and-or form gets vectorised; both reload limbs
// just stored as 8-byte words as 16-byte vectors, which stalls store forwarding.
template <std::size_t L>
[[nodiscard]] constexpr UInt<L> select(bool yes, const UInt<L>& a, const UInt<L>& b) {
  UInt<L> r{};
  for (std::size_t i = 0; i < L; ++i) {
    std::uint64_t x = yes ? a.v[i] : b.v[i];
    if (!std::is_constant_evaluated()) {
      asm("" : "+r"(x));  // keeps the limb in a register: no vector copy of the value
    }
    r.v[i] = x;
  }
  return r;
}

}  // namespace kyv::detail

// The 4-limb products' instruction forms for Mod: the x86-64 assembly where the compilation
// allows it, else none (the file is chosen in uint_asm.hpp).
#include "uint_asm.hpp"

namespace kyv::detail {

// Arithmetic modulo the prime p = 2^(64L) - C, C < 2^16. Inputs may be any L-limb value (also
// values in [p, 2^(64L))) and stand for their residue; every result is canonical.
template <std::size_t L, std::uint64_t C>
struct Mod {
  static_assert(C > 0 && C < (1u << 16));
  using U = UInt<L>;
  static constexpr std::size_t limbs = L;
  static constexpr std::uint64_t c = C;

  // p itself, 2^(64L) - C.
  static constexpr U modulus = [] {
    U m{};
    for (auto& limb : m.v) {
      limb = ~std::uint64_t{0};
    }
    m.v[0] = ~std::uint64_t{0} - C + 1;
    return m;
  }();

  // The canonical residue of any L-limb value: x >= p exactly when x + C overflows, and then
  // x + C (mod 2^(64L)) is x - p.
  [[nodiscard]] static constexpr U canonical(const U& x) {
    U r{};
    std::uint64_t carry = C;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < L; ++i) {
      const u128 s = static_cast<u128>(x.v[i]) + carry;
      r.v[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    return select(carry != 0, r, x);
  }

  [[nodiscard]] static constexpr bool is_canonical(const U& x) { return x < modulus; }

  // a · b mod p, canonical, for any L-limb a and b, with the instruction forms of path P.
  // Squaring is mul(x, x).
  template <Path P = default_path>
  [[nodiscard]] static constexpr U mul(const U& a, const U& b) {
    if constexpr (L == 4 && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return uint_asm::mul4<P, C>(a, b);
      }
    }
    if constexpr ((L == 1 || L == 2) && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return canonical(mul_congruent<P>(a, b));
      }
    }
    return reduce(wide_product(a, b));
  }

  // The full 2L-limb product a · b: column-wise (product-scanning) schoolbook multiplication,
  // each column's 128-bit products summed into a three-word accumulator, which keeps the carries
  // in flags instead of materialising a carry word per product.
  [[nodiscard]] static constexpr std::array<std::uint64_t, 2 * L> wide_product(const U& a,
                                                                               const U& b) {
    if constexpr (L == 2) {
      // The four limb products summed in 128-bit halves: no carry word to keep in a register
      // pair (which the column form spills between its two columns).
      const u128 p00 = static_cast<u128>(a.v[0]) * b.v[0];
      const u128 p01 = static_cast<u128>(a.v[0]) * b.v[1];
      const u128 p10 = static_cast<u128>(a.v[1]) * b.v[0];
      const u128 p11 = static_cast<u128>(a.v[1]) * b.v[1];
      const u128 mid =
          (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
      const u128 high = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);  // below 2^128
      return {static_cast<std::uint64_t>(p00), static_cast<std::uint64_t>(mid),
              static_cast<std::uint64_t>(high), static_cast<std::uint64_t>(high >> 64)};
    }
    std::array<std::uint64_t, 2 * L> t{};
    u128 acc = 0;
    std::uint64_t top = 0;
#pragma GCC unroll 16
    for (std::size_t k = 0; k < 2 * L - 1; ++k) {
      const std::size_t first = k < L ? 0 : k - L + 1;
      const std::size_t last = k < L ? k : L - 1;
#pragma GCC unroll 8
      for (std::size_t i = first; i <= last; ++i) {
        const u128 p = static_cast<u128>(a.v[i]) * b.v[k - i];
        acc += p;
        top += acc < p ? 1 : 0;
      }
      t[k] = static_cast<std::uint64_t>(acc);
      acc = (acc >> 64) | (static_cast<u128>(top) << 64);
      top = 0;
    }
    t[2 * L - 1] = static_cast<std::uint64_t>(acc);
    return t;
  }

  // x · x mod p, canonical: the same value as mul(x, x), with fewer limb products where a
  // squaring form exists.
  template <Path P = default_path>
  [[nodiscard]] static constexpr U sqr(const U& x) {
    if constexpr (L == 4 && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return uint_asm::sqr4<P, C>(x);
      }
    }
    return mul<P>(x, x);
  }

  // a · b and x · x as an L-limb value congruent to the product mod p, not always canonical: for
  // the products inside a chain (a power), whose end alone is made canonical; the 4-limb forms
  // then skip their conditional subtraction. Any L-limb inputs.
  template <Path P = default_path>
  [[nodiscard]] static constexpr U mul_congruent(const U& a, const U& b) {
    if constexpr (L == 4 && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return uint_asm::mul4<P, C, false>(a, b);
      }
    }
    if constexpr (L == 1 && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return uint_asm::mul1_congruent<P, C>(a, b);
      }
    }
    if constexpr (L == 2 && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return uint_asm::mul2_congruent<P, C>(a, b);
      }
    }
    return reduce_congruent(wide_product(a, b));
  }
  template <Path P = default_path>
  [[nodiscard]] static constexpr U sqr_congruent(const U& x) {
    if constexpr (L == 4 && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return uint_asm::sqr4<P, C, false>(x);
      }
    }
    if constexpr (L == 2 && uint_asm::available) {
      if (!std::is_constant_evaluated()) {
        return uint_asm::sqr2_congruent<P, C>(x);
      }
    }
    return mul_congruent<P>(x, x);
  }

  // The canonical residue of a 2L-limb value (least significant limb first).
  [[nodiscard]] static constexpr U reduce(const std::array<std::uint64_t, 2 * L>& t) {
    const U out = canonical(reduce_congruent(t));
    assert(is_canonical(out));
    return out;
  }

  // The same residue as an L-limb value below 2^(64L), congruent but not always canonical.
  [[nodiscard]] static constexpr U reduce_congruent(const std::array<std::uint64_t, 2 * L>& t) {
    // First fold: lo + hi·C, since 2^(64L) ≡ C. Leaves L limbs and a carry word below C + 1.
    U r{};
    std::uint64_t carry = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < L; ++i) {
      const u128 s = static_cast<u128>(t[L + i]) * C + t[i] + carry;
      r.v[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    // Second fold: carry·C < 2^32 goes into the low limb and ripples up.
    u128 s = static_cast<u128>(carry) * C + r.v[0];
    r.v[0] = static_cast<std::uint64_t>(s);
    std::uint64_t up = static_cast<std::uint64_t>(s >> 64);
#pragma GCC unroll 8
    for (std::size_t i = 1; i < L; ++i) {
      s = static_cast<u128>(r.v[i]) + up;
      r.v[i] = static_cast<std::uint64_t>(s);
      up = static_cast<std::uint64_t>(s >> 64);
    }
    // A carry out of the top limb leaves a value below 2^32, so adding C cannot carry again.
    r.v[0] += up * C;
    return r;
  }
};

// One step of a sliding-window exponentiation schedule.
struct WindowStep {
  std::uint32_t squarings;  // squarings before the multiplication
  std::uint32_t index;      // multiply by x^(2·index + 1)
};

// The most odd powers (window 5) the vector power chains take.
inline constexpr std::size_t max_odd_powers = 16;

// (x[0]^E, ..., x[7]^E) mod 2^256 - C, canonical, for the schedule steps[0..count) over
// odd_powers odd powers of x, as eight chains in AVX-512 IFMA lanes (uint_ifma.cpp): only on a
// processor that runs Path::avx512_ifma. Defined for the moduli power8_ifma_modulus admits.
template <std::uint64_t C>
[[nodiscard]] std::array<UInt<4>, 8> power8_ifma(const WindowStep* steps, std::size_t count,
                                                 std::size_t odd_powers,
                                                 const std::array<UInt<4>, 8>& x);
// The same modulo 2^128 - C, for the moduli power8_ifma_modulus128 admits.
template <std::uint64_t C>
[[nodiscard]] std::array<UInt<2>, 8> power8_ifma(const WindowStep* steps, std::size_t count,
                                                 std::size_t odd_powers,
                                                 const std::array<UInt<2>, 8>& x);
template <std::uint64_t C>
inline constexpr bool power8_ifma_modulus = C == 189;
template <std::uint64_t C>
inline constexpr bool power8_ifma_modulus128 = C == 159;

// For n < 8, the product over i < count of *factors[i][n] mod 2^256 - C, canonical (any 4-limb
// factors), as eight chains in AVX-512 IFMA lanes: the table powers' form of power8_ifma, on
// the same processors. Defined for the moduli product8_ifma_modulus admits.
template <std::uint64_t C>
[[nodiscard]] std::array<UInt<4>, 8> product8_ifma(const std::array<const UInt<4>*, 8>* factors,
                                                   std::size_t count);
template <std::uint64_t C>
inline constexpr bool product8_ifma_modulus = C == 36113;

// (x[0]^E, ..., x[7]^E) mod 2^256 - C, canonical, as power8_ifma, as eight chains in AVX2 lanes
// (uint_avx2.cpp): only on a processor that runs Path::avx2 (or a faster path). Defined for the
// moduli power8_avx2_modulus admits; none off x86-64, where the scalar products serve.
template <std::uint64_t C>
[[nodiscard]] std::array<UInt<4>, 8> power8_avx2(const WindowStep* steps, std::size_t count,
                                                 std::size_t odd_powers,
                                                 const std::array<UInt<4>, 8>& x);
#if defined(__x86_64__)
template <std::uint64_t C>
inline constexpr bool power8_avx2_modulus = C == 189;
#else
template <std::uint64_t C>
inline constexpr bool power8_avx2_modulus = false;
#endif

// Raising residues of M (a Mod<L,C>) to one fixed odd exponent E with a precomputed
// left-to-right sliding-window schedule of window W. Instances are immutable constants, shared
// freely between threads.
template <class M, unsigned W>
struct FixedExponent {
  static_assert(W >= 1 && W <= 8);
  using U = typename M::U;
  static constexpr std::size_t max_steps = 64 * M::limbs;
  static constexpr std::size_t odd_powers = std::size_t{1} << (W - 1);

  using Step = WindowStep;

  std::array<Step, max_steps> steps;  // entries at and beyond `count` are zero
  std::uint64_t count;

  // The schedule of an odd exponent E > 0 (evaluated when the program is built).
  [[nodiscard]] static consteval FixedExponent from_exponent(const U& e) {
    auto bit = [&e](std::size_t i) -> unsigned { return (e.v[i / 64] >> (i % 64)) & 1u; };
    if ((e.v[0] & 1u) == 0) {
      throw "exponent must be odd";
    }
    FixedExponent f{};
    std::size_t top = 64 * M::limbs - 1;
    while (bit(top) == 0) {
      --top;
    }
    std::uint32_t zeros = 0;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(top); i >= 0;) {
      if (bit(static_cast<std::size_t>(i)) == 0) {
        ++zeros;
        --i;
        continue;
      }
      std::ptrdiff_t j = i - static_cast<std::ptrdiff_t>(W) + 1;
      if (j < 0) {
        j = 0;
      }
      while (bit(static_cast<std::size_t>(j)) == 0) {
        ++j;
      }
      std::uint32_t value = 0;
      for (std::ptrdiff_t k = i; k >= j; --k) {
        value = (value << 1) | bit(static_cast<std::size_t>(k));
      }
      const auto length = static_cast<std::uint32_t>(i - j + 1);
      f.steps[f.count++] = Step{zeros + length, (value - 1) / 2};
      zeros = 0;
      i = j - 1;
    }
    return f;
  }

  // x^E mod p, canonical, for any L-limb x; products of path P.
  template <Path P = default_path>
  [[nodiscard]] constexpr U operator()(const U& x) const {
    std::array<U, odd_powers> o;
    odd_table<P>(M::canonical(x), o);
    U r = o[steps[0].index];
    for (std::size_t s = 1; s < count; ++s) {
      for (std::uint32_t k = 0; k < steps[s].squarings; ++k) {
        r = M::template sqr_congruent<P>(r);
      }
      r = M::template mul_congruent<P>(r, o[steps[s].index]);
    }
    return M::canonical(r);
  }

  // (x^E mod p, y^E mod p): one pass over the schedule with two independent product chains,
  // so the multiplier works on both at once. Equal to two single calls.
  template <Path P = default_path>
  [[nodiscard]] constexpr std::pair<U, U> pair(const U& x, const U& y) const {
    std::array<U, odd_powers> ox;
    std::array<U, odd_powers> oy;
    odd_table<P>(M::canonical(x), ox);
    odd_table<P>(M::canonical(y), oy);
    U rx = ox[steps[0].index];
    U ry = oy[steps[0].index];
    for (std::size_t s = 1; s < count; ++s) {
      for (std::uint32_t k = 0; k < steps[s].squarings; ++k) {
        rx = M::template sqr_congruent<P>(rx);
        ry = M::template sqr_congruent<P>(ry);
      }
      rx = M::template mul_congruent<P>(rx, ox[steps[s].index]);
      ry = M::template mul_congruent<P>(ry, oy[steps[s].index]);
    }
    return {M::canonical(rx), M::canonical(ry)};
  }

  // (x[0]^E, ..., x[N-1]^E): one pass over the schedule with N independent product chains side
  // by side, so that several chains keep the multiplier busy. Equal to N single calls.
  template <Path P = default_path, std::size_t N>
  [[nodiscard]] constexpr std::array<U, N> many(const std::array<U, N>& x) const {
    if constexpr (P == Path::avx512_ifma && N == 8 && odd_powers <= max_odd_powers &&
                  ((M::limbs == 4 && power8_ifma_modulus<M::c>) ||
                   (M::limbs == 2 && power8_ifma_modulus128<M::c>))) {
      if (!std::is_constant_evaluated()) {
        return power8_ifma<M::c>(steps.data(), count, odd_powers, x);
      }
    }
    if constexpr (P == Path::avx2 && N == 8 && odd_powers <= max_odd_powers && M::limbs == 4 &&
                  power8_avx2_modulus<M::c>) {
      if (!std::is_constant_evaluated()) {
        return power8_avx2<M::c>(steps.data(), count, odd_powers, x);
      }
    }
    std::array<std::array<U, odd_powers>, N> o;
    std::array<U, N> r;
    std::array<U, N> x2;
    for (std::size_t n = 0; n < N; ++n) {
      o[n][0] = M::canonical(x[n]);
    }
    if constexpr (odd_powers > 1) {
      for (std::size_t n = 0; n < N; ++n) {
        x2[n] = M::template sqr_congruent<P>(o[n][0]);
      }
      for (std::size_t i = 1; i < odd_powers; ++i) {
        for (std::size_t n = 0; n < N; ++n) {
          o[n][i] = M::template mul_congruent<P>(o[n][i - 1], x2[n]);
        }
      }
    }
    for (std::size_t n = 0; n < N; ++n) {
      r[n] = o[n][steps[0].index];
    }
    for (std::size_t s = 1; s < count; ++s) {
      for (std::uint32_t k = 0; k < steps[s].squarings; ++k) {
        for (std::size_t n = 0; n < N; ++n) {
          r[n] = M::template sqr_congruent<P>(r[n]);
        }
      }
      for (std::size_t n = 0; n < N; ++n) {
        r[n] = M::template mul_congruent<P>(r[n], o[n][steps[s].index]);
      }
    }
    for (std::size_t n = 0; n < N; ++n) {
      r[n] = M::canonical(r[n]);
    }
    return r;
  }

 private:
  template <Path P>
  static constexpr void odd_table(const U& x, std::array<U, odd_powers>& o) {
    o[0] = x;
    if constexpr (odd_powers > 1) {
      const U x2 = M::template sqr_congruent<P>(x);
      for (std::size_t i = 1; i < odd_powers; ++i) {
        o[i] = M::template mul_congruent<P>(o[i - 1], x2);
      }
    }
  }
};

// The four fixed exponents of KYVMix and KYVFold. Each E is odd and coprime to p - 1, so
// x -> x^E permutes the residues.
namespace constants {
inline constexpr UInt<1> E64 = from_hex<1>("08cc1751c4763fa1");
inline constexpr UInt<2> E128 = from_hex<2>("928a70e905d1724afa5aa27fac6a65b3");
inline constexpr UInt<4> E256 =
    from_hex<4>("77f21ca678d771adb27c7c729029c0a72d97ec3a6a936438a30182cddcf6c2a9");
}  // namespace constants
inline constexpr auto exp64 = FixedExponent<Mod<1, 59>, 3>::from_exponent(constants::E64);
inline constexpr auto exp128 = FixedExponent<Mod<2, 159>, 4>::from_exponent(constants::E128);
inline constexpr auto exp256 = FixedExponent<Mod<4, 189>, 4>::from_exponent(constants::E256);
inline constexpr auto exp512 = FixedExponent<Mod<8, 569>, 5>::from_exponent(
    from_hex<8>("64b8abfc3896dd747402055dd3949748a94f4925455e9615388cb2c500c2bff5"
                "37ab2bcff1eba302e0676a14752566e21eb412aa7a25476d62368e88040e2dc1"));

// The inverse modulo p = 2^256 - 36113: for r = x mod p, 0 when r = 0, else the unique y in
// [1, p - 1] with r·y ≡ 1 (mod p). Any 256-bit input; canonical result.
[[nodiscard]] UInt<4> inverse256(UInt<4> x);

// The same inverse modulo the prime 2^256 - C for the other moduli whose C < 2^34 the library
// inverts in: instantiated for the secp256k1 field's C = 2^32 + 977.
template <std::uint64_t C>
[[nodiscard]] UInt<4> inverse_lehmer(UInt<4> x);

// inverse256 of N values with one inversion (Montgomery's trick): the running products of the
// nonzero residues are inverted once and unwound with 3(N - 1) products. Equal to N single
// calls, zeros included; products of path P.
template <Path P = default_path, std::size_t N>
[[nodiscard]] std::array<UInt<4>, N> inverse256_many(const std::array<UInt<4>, N>& x) {
  using M = Mod<4, 36113>;
  if constexpr (N == 1) {
    return {inverse256(x[0])};
  } else {
    constexpr UInt<4> one{{1, 0, 0, 0}};
    std::array<UInt<4>, N> a;
    std::array<bool, N> zero;
    for (std::size_t n = 0; n < N; ++n) {
      a[n] = M::canonical(x[n]);
      zero[n] = (a[n].v[0] | a[n].v[1] | a[n].v[2] | a[n].v[3]) == 0;
      a[n] = select(zero[n], one, a[n]);  // 0 has no inverse; it takes no part in the product
    }
    std::array<UInt<4>, N> prefix;
    prefix[0] = a[0];
    for (std::size_t n = 1; n < N; ++n) {
      prefix[n] = M::template mul<P>(prefix[n - 1], a[n]);
    }
    UInt<4> inv = inverse256(prefix[N - 1]);
    std::array<UInt<4>, N> out;
    for (std::size_t n = N; n-- > 1;) {
      out[n] = M::template mul<P>(inv, prefix[n - 1]);
      inv = M::template mul<P>(inv, a[n]);
    }
    out[0] = inv;
    for (std::size_t n = 0; n < N; ++n) {
      out[n] = select(zero[n], UInt<4>{}, out[n]);
    }
    return out;
  }
}

// Helpers of inverse256, modulo p = 2^256 - 36113. Inputs canonical, results canonical.
[[nodiscard]] UInt<4> add_mod(const UInt<4>& a, const UInt<4>& b);
[[nodiscard]] UInt<4> subtract_mod(const UInt<4>& a, const UInt<4>& b);
// a·s mod p for a signed s: a·|s| reduced, then negated when s < 0.
[[nodiscard]] UInt<4> scale_mod(const UInt<4>& a, std::int64_t s);
// a / 2^k mod p, 1 <= k <= 64.
[[nodiscard]] UInt<4> divide_power2_mod(const UInt<4>& a, unsigned k);
// a·s + b·t modulo 2^256 for at most one negative cofactor; the caller guarantees the true
// value lies in [0, 2^256).
[[nodiscard]] UInt<4> linear_positive(const UInt<4>& a, const UInt<4>& b, std::int64_t s,
                                      std::int64_t t);

}  // namespace kyv::detail
