// Eight power chains at once in the 64-bit lanes of AVX-512 IFMA (vpmadd52luq/vpmadd52huq):
// fixed exponents modulo 2^256 - C and 2^128 - C, and products of table entries modulo
// 2^256 - C. Only this file's vector functions carry the instruction set, by target attribute,
// so the rest of the build stays baseline x86-64; `path_supported` says whether the processor
// runs them.
//
// A 256-bit residue is five limbs of radix 2^52, limb i of the eight chains in one vector.
// Between products the limbs are below 2^52 (the multiplier reads 52 bits) and the value below
// 2^256 + 2^208: congruent, not canonical. Only the results are made canonical. A 128-bit
// residue is three such limbs, the value below 2^128 + 2^104.
#include "uint.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kyv::detail {

#if defined(__x86_64__)

namespace {

#define KYV_IFMA __attribute__((target("avx512f,avx512ifma,avx512vl"), always_inline)) inline

using limb = std::uint64_t;
// The compilers' vector extension for the shifts, masks and sums (gcc 12's intrinsics for
// those warn of an uninitialised operand); the intrinsics for the multiplications only.
using V = limb __attribute__((vector_size(64)));

constexpr limb mask52 = (limb{1} << 52) - 1;
constexpr limb mask48 = (limb{1} << 48) - 1;
constexpr limb mask24 = (limb{1} << 24) - 1;

// L limbs of radix 2^52, least significant first; lane n is chain n.
template <int L>
struct Limbs {
  V l[L];
};
using F = Limbs<5>;  // residues modulo 2^256 - C
using G = Limbs<3>;  // residues modulo 2^128 - C

KYV_IFMA V lo52(V acc, V a, V b) {
  return V(_mm512_madd52lo_epu64(__m512i(acc), __m512i(a), __m512i(b)));
}
KYV_IFMA V hi52(V acc, V a, V b) {
  return V(_mm512_madd52hi_epu64(__m512i(acc), __m512i(a), __m512i(b)));
}

// The residue of ten product columns c[0..9] (column k of weight 2^(52k)): every column below
// 2^56, column 9 below 2^52. The columns from 5 up fold down with 2^260 ≡ 16·C; then two carry
// passes, the first ending at bit 256 (2^256 ≡ C), the second rippling carries of at most one
// up to a top limb that stays at or below 2^48.
template <limb C>
KYV_IFMA F reduce(V (&c)[10]) {
  const V k = V{} + 16 * C;
  const V small = V{} + C;
  // Columns 5..8 may exceed 52 bits: their low 52 bits and their excess (below 2^4) each fold
  // as a product with 16·C; column 9 fits the multiplier whole, and the high half of its fold
  // lands at 2^260 again, so it folds once more into column 0.
  for (int j = 0; j < 4; ++j) {
    const V low = c[5 + j] & mask52;
    const V excess = c[5 + j] >> 52;
    c[j] = lo52(c[j], low, k);
    c[j + 1] = hi52(c[j + 1], low, k);
    c[j + 1] = lo52(c[j + 1], excess, k);
  }
  c[4] = lo52(c[4], c[9], k);
  const V wrap = hi52(V{}, c[9], k);
  c[0] = lo52(c[0], wrap, k);
  // Every column is now below 2^57: carry up to the top limb, fold what lies above bit 256.
  for (int i = 0; i < 4; ++i) {
    c[i + 1] += c[i] >> 52;
    c[i] &= mask52;
  }
  const V top = c[4] >> 48;
  c[4] &= mask48;
  c[0] = lo52(c[0], top, small);
  // Limb 0 is below 2^52 + 2^26, the others below 2^52: carries of at most one ripple up.
  for (int i = 0; i < 4; ++i) {
    c[i + 1] += c[i] >> 52;
    c[i] &= mask52;
  }
  return F{{c[0], c[1], c[2], c[3], c[4]}};
}

// a·b: the 25 limb products' low halves and high halves summed in separate column
// accumulators, so that no column waits on more than five multiplications in a row.
template <limb C>
KYV_IFMA F mul(const F& a, const F& b) {
  V lo[10] = {};
  V hi[10] = {};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      lo[i + j] = lo52(lo[i + j], a.l[i], b.l[j]);
      hi[i + j + 1] = hi52(hi[i + j + 1], a.l[i], b.l[j]);
    }
  }
  V c[10];
  c[0] = lo[0];
  for (int k = 1; k < 9; ++k) {
    c[k] = lo[k] + hi[k];
  }
  c[9] = hi[9];
  return reduce<C>(c);
}

// a·a: the ten cross products once, doubled, and the five squares; 30 multiplications
// instead of 50.
template <limb C>
KYV_IFMA F sqr(const F& a) {
  V x[10] = {};
  V d[10] = {};
  for (int i = 0; i < 5; ++i) {
    for (int j = i + 1; j < 5; ++j) {
      x[i + j] = lo52(x[i + j], a.l[i], a.l[j]);
      x[i + j + 1] = hi52(x[i + j + 1], a.l[i], a.l[j]);
    }
    d[2 * i] = lo52(d[2 * i], a.l[i], a.l[i]);
    d[2 * i + 1] = hi52(d[2 * i + 1], a.l[i], a.l[i]);
  }
  V c[10];
  for (int k = 0; k < 10; ++k) {
    c[k] = x[k] + x[k] + d[k];
  }
  return reduce<C>(c);
}

// Vectors go through memory with unaligned loads and stores only: the Windows x64 ABI does
// not align the stack beyond 16 bytes.
// The residue modulo 2^128 - C of six product columns c[0..5], computed from factors whose
// top limbs are at most 2^24 (so column 5 is zero, column 4 below 2^49 and the others below
// 2^55). Columns 3 and 4 fold down with 2^156 ≡ 2^28·C, then two carry passes as for the
// 256-bit form, the first ending at bit 128 (2^128 ≡ C); the top limb stays at or below 2^24.
template <limb C>
KYV_IFMA G reduce(V (&c)[6]) {
  const V k = V{} + (C << 28);
  const V small = V{} + C;
  const V low = c[3] & mask52;
  const V excess = c[3] >> 52;
  c[0] = lo52(c[0], low, k);
  c[1] = hi52(c[1], low, k);
  c[1] = lo52(c[1], excess, k);
  c[1] = lo52(c[1], c[4], k);
  c[2] = hi52(c[2], c[4], k);
  for (int i = 0; i < 2; ++i) {
    c[i + 1] += c[i] >> 52;
    c[i] &= mask52;
  }
  const V top = c[2] >> 24;
  c[2] &= mask24;
  c[0] = lo52(c[0], top, small);
  // Limb 0 is below 2^52 + 2^40, limb 1 below 2^52: carries of at most one ripple up.
  for (int i = 0; i < 2; ++i) {
    c[i + 1] += c[i] >> 52;
    c[i] &= mask52;
  }
  return G{{c[0], c[1], c[2]}};
}

// a·b modulo 2^128 - C: eight limb products and the low half of the ninth (the top limbs'
// product is below 2^48, its high half zero).
template <limb C>
KYV_IFMA G mul(const G& a, const G& b) {
  V lo[6] = {};
  V hi[6] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      lo[i + j] = lo52(lo[i + j], a.l[i], b.l[j]);
      if (i + j < 4) {
        hi[i + j + 1] = hi52(hi[i + j + 1], a.l[i], b.l[j]);
      }
    }
  }
  V c[6];
  c[0] = lo[0];
  for (int k = 1; k < 5; ++k) {
    c[k] = lo[k] + hi[k];
  }
  c[5] = V{};
  return reduce<C>(c);
}

template <limb C>
KYV_IFMA G sqr(const G& a) {
  V x[6] = {};
  V d[6] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      x[i + j] = lo52(x[i + j], a.l[i], a.l[j]);
      x[i + j + 1] = hi52(x[i + j + 1], a.l[i], a.l[j]);
    }
    d[2 * i] = lo52(d[2 * i], a.l[i], a.l[i]);
    if (i < 2) {
      d[2 * i + 1] = hi52(d[2 * i + 1], a.l[i], a.l[i]);
    }
  }
  V c[6];
  for (int k = 0; k < 6; ++k) {
    c[k] = x[k] + x[k] + d[k];
  }
  return reduce<C>(c);
}

template <int L>
KYV_IFMA Limbs<L> load(const limb (&w)[L][8]) {
  Limbs<L> f;
  for (int i = 0; i < L; ++i) {
    f.l[i] = V(_mm512_loadu_si512(w[i]));
  }
  return f;
}
template <int L>
KYV_IFMA void store(const Limbs<L>& f, limb (&w)[L][8]) {
  for (int i = 0; i < L; ++i) {
    _mm512_storeu_si512(w[i], __m512i(f.l[i]));
  }
}

template <int L, limb C>
__attribute__((target("avx512f,avx512ifma,avx512vl"))) void power8_vector(const WindowStep* steps,
                                                                          std::size_t count,
                                                                          std::size_t odd_powers,
                                                                          limb (&x)[L][8]) {
  using R = Limbs<L>;
  limb odd[max_odd_powers][L][8];
  R r = load(x);
  store(r, odd[0]);
  if (odd_powers > 1) {
    const R x2 = sqr<C>(r);
    for (std::size_t i = 1; i < odd_powers; ++i) {
      r = mul<C>(r, x2);
      store(r, odd[i]);
    }
  }
  r = load(odd[steps[0].index]);
  for (std::size_t s = 1; s < count; ++s) {
    for (std::uint32_t k = 0; k < steps[s].squarings; ++k) {
      r = sqr<C>(r);
    }
    r = mul<C>(r, load(odd[steps[s].index]));
  }
  store(r, x);
}

// The 4x64-bit words of eight values, one address a lane, as five limbs of radix 2^52.
KYV_IFMA F gather(const std::array<const UInt<4>*, 8>& at) {
  limb address[8];
  for (int n = 0; n < 8; ++n) {
    address[n] = reinterpret_cast<std::uintptr_t>(at[n]->v.data());
  }
  const __m512i index = _mm512_loadu_si512(address);
  V w[4];
  for (int k = 0; k < 4; ++k) {
    // The masked form: gcc 12's plain gather warns of an uninitialised operand.
    w[k] = V(_mm512_mask_i64gather_epi64(__m512i(V{}), 0xff, index,
                                         reinterpret_cast<const void*>(8 * k), 1));
  }
  return F{{w[0] & mask52, ((w[0] >> 52) | (w[1] << 12)) & mask52,
            ((w[1] >> 40) | (w[2] << 24)) & mask52, ((w[2] >> 28) | (w[3] << 36)) & mask52,
            w[3] >> 16}};
}

template <limb C>
__attribute__((target("avx512f,avx512ifma,avx512vl"))) void product8_vector(
    const std::array<const UInt<4>*, 8>* factors, std::size_t count, limb (&out)[5][8]) {
  F r = gather(factors[0]);
  for (std::size_t i = 1; i < count; ++i) {
    r = mul<C>(r, gather(factors[i]));
  }
  store(r, out);
}

#undef KYV_IFMA

// The canonical residues of eight vector results (below 2^256 + 2^208).
template <limb C>
std::array<UInt<4>, 8> canonical8(const limb (&w)[5][8]) {
  std::array<UInt<4>, 8> out;
  for (std::size_t n = 0; n < 8; ++n) {
    // The bits from 256 up fold in as top·C, and a carry out of that leaves a value below C,
    // to which C adds without a carry.
    const limb top = w[4][n] >> 48;
    UInt<4> r{{w[0][n] | (w[1][n] << 52), (w[1][n] >> 12) | (w[2][n] << 40),
               (w[2][n] >> 24) | (w[3][n] << 28), (w[3][n] >> 36) | ((w[4][n] & mask48) << 16)}};
    const UInt<4> folded = r + UInt<4>{{top * C, 0, 0, 0}};
    const bool carry = folded < r;
    r = folded + UInt<4>{{carry ? C : 0, 0, 0, 0}};
    out[n] = Mod<4, C>::canonical(r);
  }
  return out;
}

}  // namespace

template <std::uint64_t C>
std::array<UInt<4>, 8> power8_ifma(const WindowStep* steps, std::size_t count,
                                   std::size_t odd_powers, const std::array<UInt<4>, 8>& x) {
  assert(count > 0 && odd_powers >= 1 && odd_powers <= max_odd_powers);
  limb w[5][8];
  for (std::size_t n = 0; n < 8; ++n) {
    const auto& v = x[n].v;
    w[0][n] = v[0] & mask52;
    w[1][n] = ((v[0] >> 52) | (v[1] << 12)) & mask52;
    w[2][n] = ((v[1] >> 40) | (v[2] << 24)) & mask52;
    w[3][n] = ((v[2] >> 28) | (v[3] << 36)) & mask52;
    w[4][n] = v[3] >> 16;
  }
  power8_vector<5, C>(steps, count, odd_powers, w);
  return canonical8<C>(w);
}

template <std::uint64_t C>
std::array<UInt<2>, 8> power8_ifma(const WindowStep* steps, std::size_t count,
                                   std::size_t odd_powers, const std::array<UInt<2>, 8>& x) {
  assert(count > 0 && odd_powers >= 1 && odd_powers <= max_odd_powers);
  limb w[3][8];
  for (std::size_t n = 0; n < 8; ++n) {
    const auto& v = x[n].v;
    w[0][n] = v[0] & mask52;
    w[1][n] = ((v[0] >> 52) | (v[1] << 12)) & mask52;
    w[2][n] = v[1] >> 40;
  }
  power8_vector<3, C>(steps, count, odd_powers, w);
  std::array<UInt<2>, 8> out;
  for (std::size_t n = 0; n < 8; ++n) {
    // Below 2^128 + 2^104: as for the 256-bit results.
    const limb top = w[2][n] >> 24;
    UInt<2> r{{w[0][n] | (w[1][n] << 52), (w[1][n] >> 12) | ((w[2][n] & mask24) << 40)}};
    const UInt<2> folded = r + UInt<2>{{top * C, 0}};
    const bool carry = folded < r;
    r = folded + UInt<2>{{carry ? C : 0, 0}};
    out[n] = Mod<2, C>::canonical(r);
  }
  return out;
}

template <std::uint64_t C>
std::array<UInt<4>, 8> product8_ifma(const std::array<const UInt<4>*, 8>* factors,
                                     std::size_t count) {
  assert(count > 0);
  limb w[5][8];
  product8_vector<C>(factors, count, w);
  return canonical8<C>(w);
}

#else

// No vector form off x86-64 (`path_supported` says so); the same values from the portable
// products, for a build that names the path anyway.
template <std::size_t L, std::uint64_t C>
std::array<UInt<L>, 8> power8_portable(const WindowStep* steps, std::size_t count,
                                       std::size_t odd_powers, const std::array<UInt<L>, 8>& x) {
  using M = Mod<L, C>;
  std::array<UInt<L>, 8> out;
  for (std::size_t n = 0; n < 8; ++n) {
    std::array<UInt<L>, max_odd_powers> odd;
    odd[0] = M::canonical(x[n]);
    if (odd_powers > 1) {
      const UInt<L> x2 = M::sqr(odd[0]);
      for (std::size_t i = 1; i < odd_powers; ++i) {
        odd[i] = M::mul(odd[i - 1], x2);
      }
    }
    UInt<L> r = odd[steps[0].index];
    for (std::size_t s = 1; s < count; ++s) {
      for (std::uint32_t k = 0; k < steps[s].squarings; ++k) {
        r = M::sqr(r);
      }
      r = M::mul(r, odd[steps[s].index]);
    }
    out[n] = r;
  }
  return out;
}

template <std::uint64_t C>
std::array<UInt<4>, 8> power8_ifma(const WindowStep* steps, std::size_t count,
                                   std::size_t odd_powers, const std::array<UInt<4>, 8>& x) {
  return power8_portable<4, C>(steps, count, odd_powers, x);
}

template <std::uint64_t C>
std::array<UInt<2>, 8> power8_ifma(const WindowStep* steps, std::size_t count,
                                   std::size_t odd_powers, const std::array<UInt<2>, 8>& x) {
  return power8_portable<2, C>(steps, count, odd_powers, x);
}

template <std::uint64_t C>
std::array<UInt<4>, 8> product8_ifma(const std::array<const UInt<4>*, 8>* factors,
                                     std::size_t count) {
  using M = Mod<4, C>;
  std::array<UInt<4>, 8> out;
  for (std::size_t n = 0; n < 8; ++n) {
    UInt<4> r = M::canonical(*factors[0][n]);
    for (std::size_t i = 1; i < count; ++i) {
      r = M::mul(r, *factors[i][n]);
    }
    out[n] = r;
  }
  return out;
}

#endif

template std::array<UInt<4>, 8> product8_ifma<36113>(const std::array<const UInt<4>*, 8>*,
                                                     std::size_t);
template std::array<UInt<2>, 8> power8_ifma<159>(const WindowStep*, std::size_t, std::size_t,
                                                 const std::array<UInt<2>, 8>&);
template std::array<UInt<4>, 8> power8_ifma<189>(const WindowStep*, std::size_t, std::size_t,
                                                 const std::array<UInt<4>, 8>&);

}  // namespace kyv::detail
