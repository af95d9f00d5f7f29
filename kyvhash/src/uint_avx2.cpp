// Eight 4-limb fixed-exponent power chains modulo 2^256 - 189 at once in the 64-bit lanes of
// AVX2 (vpmuludq, 32 x 32 -> 64 bits). Only this file's vector functions carry the instruction
// set, by target attribute, so the rest of the build stays baseline x86-64; `path_supported`
// says whether the processor runs them.
//
// A residue is nine limbs of radix 2^29, limb i of four chains in one vector, the eight chains
// as two such residues. The nine limbs span 261 bits, and 2^261 ≡ 32·189 (mod p), so the high
// product columns fold into the low ones as they are summed. Between products every limb is
// below 2^29 except limb 1, below 2^29 + 2^16: every column sum (at most nine products of
// such limbs, doubled or not) stays below 2^62, and every limb fits the 32-bit multiplier.
// Only the results are made canonical, in scalar code.
#include "uint.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kyv::detail {

#if defined(__x86_64__)

namespace {

#define KYV_AVX2 __attribute__((target("avx2"), always_inline)) inline

using limb = std::uint64_t;

constexpr int radix = 29;
constexpr int limb_count = 9;
constexpr limb mask29 = (limb{1} << radix) - 1;
constexpr limb modulus_c = 189;
constexpr limb fold = modulus_c << (limb_count * radix - 256);  // 2^261 mod p

// Four chains' limbs, least significant first; lane n of l[i] is limb i of chain n. Plain
// memory, read and written unaligned: the vectors live in registers only within one product.
struct Quad {
  limb l[limb_count][4];
};

KYV_AVX2 __m256i load(const limb (&w)[4]) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
}
KYV_AVX2 void store(limb (&w)[4], __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
}

// Product column k (weight 2^(29k)) of a·a or a·b.
template <bool Square>
KYV_AVX2 __m256i column(const __m256i (&a)[limb_count], const Quad* b, int k) {
  const int lo = k < limb_count ? 0 : k - (limb_count - 1);
  const int hi = k < limb_count ? k : limb_count - 1;
  if constexpr (Square) {
    // The cross products once, doubled, and the square of the middle limb.
    __m256i s = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int i = lo; i <= hi; ++i) {
      if (i < k - i) {
        s = _mm256_add_epi64(s, _mm256_mul_epu32(a[i], a[k - i]));
      }
    }
    s = _mm256_add_epi64(s, s);
    if (k % 2 == 0) {
      s = _mm256_add_epi64(s, _mm256_mul_epu32(a[k / 2], a[k / 2]));
    }
    return s;
  } else {
    __m256i s = _mm256_mul_epu32(a[lo], load(b->l[k - lo]));
#pragma GCC unroll 16
    for (int i = lo + 1; i <= hi; ++i) {
      s = _mm256_add_epi64(s, _mm256_mul_epu32(a[i], load(b->l[k - i])));
    }
    return s;
  }
}

// out = x·x (Square) or x·b, congruent. out may be x, never b. Column k + 9 is carried
// serially and its low 29 bits fold into column k as it is summed; the carry out of the last
// high column folds into column 8, the carry out of column 8 (up to 33 bits, so in two 32-bit
// halves) into limb 0, and limb 0's carry into limb 1.
template <bool Square>
KYV_AVX2 void product(const Quad* x, const Quad* b, Quad* out) {
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(mask29));
  const __m256i f = _mm256_set1_epi64x(static_cast<long long>(fold));
  __m256i a[limb_count];
#pragma GCC unroll 16
  for (int i = 0; i < limb_count; ++i) {
    a[i] = load(x->l[i]);
  }
  __m256i high_carry = _mm256_setzero_si256();
  __m256i low_carry = _mm256_setzero_si256();
  __m256i limb0 = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int k = 0; k < limb_count; ++k) {
    __m256i acc = column<Square>(a, b, k);
    if (k + 2 <= limb_count) {
      const __m256i u = _mm256_add_epi64(column<Square>(a, b, k + limb_count), high_carry);
      high_carry = _mm256_srli_epi64(u, radix);
      acc = _mm256_add_epi64(acc, _mm256_mul_epu32(_mm256_and_si256(u, m), f));
    } else {
      acc = _mm256_add_epi64(acc, _mm256_mul_epu32(high_carry, f));
    }
    acc = _mm256_add_epi64(acc, low_carry);
    low_carry = _mm256_srli_epi64(acc, radix);
    acc = _mm256_and_si256(acc, m);
    if (k == 0) {
      limb0 = acc;
    } else {
      store(out->l[k], acc);
    }
  }
  const __m256i top = _mm256_add_epi64(
      _mm256_mul_epu32(low_carry, f),
      _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(low_carry, 32), f), 32));
  limb0 = _mm256_add_epi64(limb0, top);
  store(out->l[0], _mm256_and_si256(limb0, m));
  store(out->l[1], _mm256_add_epi64(load(out->l[1]), _mm256_srli_epi64(limb0, radix)));
}

__attribute__((target("avx2"))) void power8_vector(const WindowStep* steps, std::size_t count,
                                                   std::size_t odd_powers, Quad (&x)[2]) {
  Quad odd[max_odd_powers][2];
  for (int h = 0; h < 2; ++h) {
    odd[0][h] = x[h];
  }
  if (odd_powers > 1) {
    Quad x2[2];
    for (int h = 0; h < 2; ++h) {
      product<true>(&x[h], nullptr, &x2[h]);
    }
    for (std::size_t i = 1; i < odd_powers; ++i) {
      for (int h = 0; h < 2; ++h) {
        product<false>(&odd[i - 1][h], &x2[h], &odd[i][h]);
      }
    }
  }
  Quad r[2] = {odd[steps[0].index][0], odd[steps[0].index][1]};
  for (std::size_t s = 1; s < count; ++s) {
    for (std::uint32_t k = 0; k < steps[s].squarings; ++k) {
      product<true>(&r[0], nullptr, &r[0]);
      product<true>(&r[1], nullptr, &r[1]);
    }
    for (int h = 0; h < 2; ++h) {
      product<false>(&r[h], &odd[steps[s].index][h], &r[h]);
    }
  }
  x[0] = r[0];
  x[1] = r[1];
}

#undef KYV_AVX2

// Bit 29i of the 256-bit value, 29 bits on.
limb limb_at(const UInt<4>& v, int i) {
  const int at = radix * i;
  const int word = at / 64;
  const int shift = at % 64;
  limb bits = v.v[word] >> shift;
  if (shift + radix > 64 && word < 3) {
    bits |= v.v[word + 1] << (64 - shift);
  }
  return bits & mask29;
}

// The canonical residue of one chain's limbs (bounded as between products).
UInt<4> canonical(limb (&l)[limb_count]) {
  for (int i = 0; i + 1 < limb_count; ++i) {
    l[i + 1] += l[i] >> radix;
    l[i] &= mask29;
  }
  // The top limb is now below 2^30: the value below 2^262, its bits from 256 up in words[4],
  // which the modulus's own reduction of a double-width value folds in.
  std::array<std::uint64_t, 8> words{};
  for (int i = 0; i < limb_count; ++i) {
    const int at = radix * i;
    const int word = at / 64;
    const int shift = at % 64;
    words[word] |= l[i] << shift;
    if (shift != 0 && shift + radix + 1 > 64) {
      words[word + 1] |= l[i] >> (64 - shift);
    }
  }
  return Mod<4, modulus_c>::reduce(words);
}

}  // namespace

template <std::uint64_t C>
std::array<UInt<4>, 8> power8_avx2(const WindowStep* steps, std::size_t count,
                                   std::size_t odd_powers, const std::array<UInt<4>, 8>& x) {
  static_assert(C == modulus_c);
  assert(count > 0 && odd_powers >= 1 && odd_powers <= max_odd_powers);
  Quad w[2];
  for (std::size_t n = 0; n < 8; ++n) {
    const UInt<4> v = Mod<4, modulus_c>::canonical(x[n]);
    for (int i = 0; i < limb_count; ++i) {
      w[n / 4].l[i][n % 4] = limb_at(v, i);
    }
  }
  power8_vector(steps, count, odd_powers, w);
  std::array<UInt<4>, 8> out;
  for (std::size_t n = 0; n < 8; ++n) {
    limb l[limb_count];
    for (int i = 0; i < limb_count; ++i) {
      l[i] = w[n / 4].l[i][n % 4];
    }
    out[n] = canonical(l);
  }
  return out;
}

template std::array<UInt<4>, 8> power8_avx2<189>(const WindowStep*, std::size_t, std::size_t,
                                                 const std::array<UInt<4>, 8>&);

#endif

}  // namespace kyv::detail
