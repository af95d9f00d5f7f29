/* KYVHash on the GPU: one text for OpenCL C, CUDA and the plain C++ test build.
 *
 * Entry points (argument lists and buffers as the backends pass them):
 *   kyvhash_scan      (tables, header76, start_nonce, nonce_count, target, hits, max_hits)
 *   kyvhash_batch     (tables, in, count, out)   80-byte headers -> 32-byte digests
 *   kyvmix_batch      (tables, in, count, out)   64-byte inputs -> 32-byte KYVMix outputs
 *   kyvhash_build_row (row, base, count)         count entries b*B of one curve-table row
 * Which of them a build holds: KYV_BUILD_ONLY (the row builder alone), KYV_WITH_BUILDER (all
 * four), neither (the three hash kernels).
 *
 * Every modular value is made canonical where a stage hands it on, so the results are the
 * library's to the bit. Functions say which form they take and give: canonical (the residue in
 * [0, p)) or lazy (any value of the width that is congruent).
 */
/* In this order: the dialect and the option defaults come first. */
/* clang-format off */
#include "kyv_dialect.h"
#include "kyvhash/table_layout.h"
#include "kyv_constants.h"
/* clang-format on */

/* ============================================================================================
 * Fixed-width integers: 64-bit limbs, least significant first. "+" is modulo 2^(64L).
 * ========================================================================================== */

typedef struct {
  u64 v[2];
} u128;
typedef struct {
  u64 v[4];
} u256;

DEVICE_FN u128 mk128(u64 a, u64 b) {
  u128 r;
  r.v[0] = a;
  r.v[1] = b;
  return r;
}
DEVICE_FN u256 mk256(u64 a, u64 b, u64 c, u64 d) {
  u256 r;
  r.v[0] = a;
  r.v[1] = b;
  r.v[2] = c;
  r.v[3] = d;
  return r;
}
DEVICE_FN u256 load256(CONST_PTR const u64* p) {
  return mk256(p[0], p[1], p[2], p[3]);
}
DEVICE_FN u256 gload256(GLOBAL const u64* p) {
  return mk256(p[0], p[1], p[2], p[3]);
}

DEVICE_FN u128 add128(u128 a, u128 b) {
  u128 r;
  r.v[0] = a.v[0] + b.v[0];
  r.v[1] = a.v[1] + b.v[1] + (r.v[0] < a.v[0] ? 1UL : 0UL);
  return r;
}
DEVICE_FN u256 add256(u256 a, u256 b) {
  u256 r;
  u64 c = 0;
  for (int i = 0; i < 4; ++i) {
    const u64 s = a.v[i] + c;
    const u64 c1 = s < c ? 1UL : 0UL;
    r.v[i] = s + b.v[i];
    c = c1 + (r.v[i] < s ? 1UL : 0UL);
  }
  return r;
}
DEVICE_FN u128 xor128(u128 a, u128 b) {
  return mk128(a.v[0] ^ b.v[0], a.v[1] ^ b.v[1]);
}
DEVICE_FN u128 and128(u128 a, u128 b) {
  return mk128(a.v[0] & b.v[0], a.v[1] & b.v[1]);
}
DEVICE_FN u128 or128(u128 a, u128 b) {
  return mk128(a.v[0] | b.v[0], a.v[1] | b.v[1]);
}
DEVICE_FN u128 not128(u128 a) {
  return mk128(~a.v[0], ~a.v[1]);
}
DEVICE_FN u256 xor256(u256 a, u256 b) {
  return mk256(a.v[0] ^ b.v[0], a.v[1] ^ b.v[1], a.v[2] ^ b.v[2], a.v[3] ^ b.v[3]);
}
DEVICE_FN u256 and256(u256 a, u256 b) {
  return mk256(a.v[0] & b.v[0], a.v[1] & b.v[1], a.v[2] & b.v[2], a.v[3] & b.v[3]);
}
DEVICE_FN u256 or256(u256 a, u256 b) {
  return mk256(a.v[0] | b.v[0], a.v[1] | b.v[1], a.v[2] | b.v[2], a.v[3] | b.v[3]);
}
DEVICE_FN u256 not256(u256 a) {
  return mk256(~a.v[0], ~a.v[1], ~a.v[2], ~a.v[3]);
}
DEVICE_FN int eq256(u256 a, u256 b) {
  return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}
DEVICE_FN int is_zero256(u256 a) {
  return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0;
}

/* Rotations and shifts by a count fixed where they are called (the compiler folds the limb
 * moves): whole limbs by the count's multiple of 64, then bits by the rest. */
DEVICE_FN u64 ror64(u64 x, u32 n) {
  return (x >> n) | (x << ((64 - n) & 63));
}
DEVICE_FN u64 rol64(u64 x, u32 n) {
  return ror64(x, (64 - n) & 63);
}
DEVICE_FN u128 ror128(u128 x, u32 n) {
  const u32 limb = n / 64, bit = n % 64;
  u128 r;
  for (u32 i = 0; i < 2; ++i) {
    const u64 lo = x.v[(i + limb) % 2];
    const u64 hi = x.v[(i + limb + 1) % 2];
    r.v[i] = bit == 0 ? lo : (lo >> bit) | (hi << (64 - bit));
  }
  return r;
}
DEVICE_FN u128 rol128(u128 x, u32 n) {
  return ror128(x, 128 - n);
}
DEVICE_FN u128 shr128(u128 x, u32 n) {
  const u32 limb = n / 64, bit = n % 64;
  u128 r;
  for (u32 i = 0; i < 2; ++i) {
    const u64 lo = i + limb < 2 ? x.v[i + limb] : 0;
    const u64 hi = i + limb + 1 < 2 ? x.v[i + limb + 1] : 0;
    r.v[i] = bit == 0 ? lo : (lo >> bit) | (hi << (64 - bit));
  }
  return r;
}
DEVICE_FN u256 ror256(u256 x, u32 n) {
  const u32 limb = n / 64, bit = n % 64;
  u256 r;
  for (u32 i = 0; i < 4; ++i) {
    const u64 lo = x.v[(i + limb) % 4];
    const u64 hi = x.v[(i + limb + 1) % 4];
    r.v[i] = bit == 0 ? lo : (lo >> bit) | (hi << (64 - bit));
  }
  return r;
}
DEVICE_FN u256 rol256(u256 x, u32 n) {
  return ror256(x, 256 - n);
}
DEVICE_FN u256 shr256(u256 x, u32 n) {
  const u32 limb = n / 64, bit = n % 64;
  u256 r;
  for (u32 i = 0; i < 4; ++i) {
    const u64 lo = i + limb < 4 ? x.v[i + limb] : 0;
    const u64 hi = i + limb + 1 < 4 ? x.v[i + limb + 1] : 0;
    r.v[i] = bit == 0 ? lo : (lo >> bit) | (hi << (64 - bit));
  }
  return r;
}

/* The mixing functions per width, with the library's rotation and shift counts. */
DEVICE_FN u64 ch64(u64 x, u64 y, u64 z) {
  return z ^ (x & (y ^ z));
}
DEVICE_FN u64 maj64(u64 x, u64 y, u64 z) {
  return (x & y) | (z & (x | y));
}
DEVICE_FN u64 Sig0_64(u64 x) {
  return ror64(x, KYV_R64_BIGSIG0_0) ^ ror64(x, KYV_R64_BIGSIG0_1) ^ ror64(x, KYV_R64_BIGSIG0_2);
}
DEVICE_FN u64 Sig1_64(u64 x) {
  return ror64(x, KYV_R64_BIGSIG1_0) ^ ror64(x, KYV_R64_BIGSIG1_1) ^ ror64(x, KYV_R64_BIGSIG1_2);
}
DEVICE_FN u64 sig0_64(u64 x) {
  return ror64(x, KYV_R64_SIG0_0) ^ ror64(x, KYV_R64_SIG0_1) ^ (x >> KYV_R64_SIG0_2);
}
DEVICE_FN u64 sig1_64(u64 x) {
  return ror64(x, KYV_R64_SIG1_0) ^ ror64(x, KYV_R64_SIG1_1) ^ (x >> KYV_R64_SIG1_2);
}
DEVICE_FN u64 beta64(u64 x) {
  return x ^ Sig0_64(x) ^ Sig1_64(x) ^ sig0_64(x) ^ sig1_64(x) ^ rol64(x, KYV_R64_BETA);
}
DEVICE_FN u64 gamma64(u64 x, u64 y) {
  return x ^ beta64(y) ^ ror64(y, KYV_R64_GAMMA_0) ^ rol64(sig1_64(x), KYV_R64_GAMMA_1) ^
         (y >> KYV_R64_GAMMA_2);
}

DEVICE_FN u128 ch128(u128 x, u128 y, u128 z) {
  return xor128(z, and128(x, xor128(y, z)));
}
DEVICE_FN u128 maj128(u128 x, u128 y, u128 z) {
  return or128(and128(x, y), and128(z, or128(x, y)));
}
DEVICE_FN u128 Sig0_128(u128 x) {
  return xor128(xor128(ror128(x, KYV_R128_BIGSIG0_0), ror128(x, KYV_R128_BIGSIG0_1)),
                ror128(x, KYV_R128_BIGSIG0_2));
}
DEVICE_FN u128 Sig1_128(u128 x) {
  return xor128(xor128(ror128(x, KYV_R128_BIGSIG1_0), ror128(x, KYV_R128_BIGSIG1_1)),
                ror128(x, KYV_R128_BIGSIG1_2));
}
DEVICE_FN u128 sig0_128(u128 x) {
  return xor128(xor128(ror128(x, KYV_R128_SIG0_0), ror128(x, KYV_R128_SIG0_1)),
                shr128(x, KYV_R128_SIG0_2));
}
DEVICE_FN u128 sig1_128(u128 x) {
  return xor128(xor128(ror128(x, KYV_R128_SIG1_0), ror128(x, KYV_R128_SIG1_1)),
                shr128(x, KYV_R128_SIG1_2));
}
DEVICE_FN u128 beta128(u128 x) {
  return xor128(xor128(xor128(x, Sig0_128(x)), xor128(Sig1_128(x), sig0_128(x))),
                xor128(sig1_128(x), rol128(x, KYV_R128_BETA)));
}
DEVICE_FN u128 gamma128(u128 x, u128 y) {
  return xor128(xor128(xor128(x, beta128(y)), ror128(y, KYV_R128_GAMMA_0)),
                xor128(rol128(sig1_128(x), KYV_R128_GAMMA_1), shr128(y, KYV_R128_GAMMA_2)));
}

DEVICE_FN u256 ch256(u256 x, u256 y, u256 z) {
  return xor256(z, and256(x, xor256(y, z)));
}
DEVICE_FN u256 maj256(u256 x, u256 y, u256 z) {
  return or256(and256(x, y), and256(z, or256(x, y)));
}
DEVICE_FN u256 Sig0_256(u256 x) {
  return xor256(xor256(ror256(x, KYV_R256_BIGSIG0_0), ror256(x, KYV_R256_BIGSIG0_1)),
                ror256(x, KYV_R256_BIGSIG0_2));
}
DEVICE_FN u256 Sig1_256(u256 x) {
  return xor256(xor256(ror256(x, KYV_R256_BIGSIG1_0), ror256(x, KYV_R256_BIGSIG1_1)),
                ror256(x, KYV_R256_BIGSIG1_2));
}
DEVICE_FN u256 sig0_256(u256 x) {
  return xor256(xor256(ror256(x, KYV_R256_SIG0_0), ror256(x, KYV_R256_SIG0_1)),
                shr256(x, KYV_R256_SIG0_2));
}
DEVICE_FN u256 sig1_256(u256 x) {
  return xor256(xor256(ror256(x, KYV_R256_SIG1_0), ror256(x, KYV_R256_SIG1_1)),
                shr256(x, KYV_R256_SIG1_2));
}
DEVICE_FN u256 beta256(u256 x) {
  return xor256(xor256(xor256(x, Sig0_256(x)), xor256(Sig1_256(x), sig0_256(x))),
                xor256(sig1_256(x), rol256(x, KYV_R256_BETA)));
}
DEVICE_FN u256 gamma256(u256 x, u256 y) {
  return xor256(xor256(xor256(x, beta256(y)), ror256(y, KYV_R256_GAMMA_0)),
                xor256(rol256(sig1_256(x), KYV_R256_GAMMA_1), shr256(y, KYV_R256_GAMMA_2)));
}

/* ============================================================================================
 * Modular arithmetic modulo p = 2^(64L) - C (C < 2^16) and the secp256k1 prime.
 * ========================================================================================== */

/* 32-bit limb form, least significant first. */
DEVICE_FN void split256(u256 a, u32* w) {
  for (int i = 0; i < 4; ++i) {
    w[2 * i] = (u32)a.v[i];
    w[2 * i + 1] = (u32)(a.v[i] >> 32);
  }
}
DEVICE_FN u256 join256(const u32* w) {
  u256 r;
  for (int i = 0; i < 4; ++i) {
    r.v[i] = (u64)w[2 * i] | ((u64)w[2 * i + 1] << 32);
  }
  return r;
}
DEVICE_FN void split128(u128 a, u32* w) {
  for (int i = 0; i < 2; ++i) {
    w[2 * i] = (u32)a.v[i];
    w[2 * i + 1] = (u32)(a.v[i] >> 32);
  }
}
DEVICE_FN u128 join128(const u32* w) {
  return mk128((u64)w[0] | ((u64)w[1] << 32), (u64)w[2] | ((u64)w[3] << 32));
}

/* Canonical reduction of any value of the width: x >= p exactly when x + C overflows. */
DEVICE_FN u64 norm64(u64 x, u64 C) {
  const u64 y = x + C;
  return y < x ? y : x;
}
DEVICE_FN u128 norm128(u128 x, u64 C) {
  u128 y;
  y.v[0] = x.v[0] + C;
  const u64 c = y.v[0] < C ? 1UL : 0UL;
  y.v[1] = x.v[1] + c;
  return (c != 0 && y.v[1] == 0) ? y : x;
}
/* n 32-bit words, C of up to 64 bits (two words for secp256k1). */
DEVICE_FN void norm_w(u32* r, int n, u64 C) {
  u32 y[8];
  u64 c = C;
  for (int i = 0; i < n; ++i) {
    const u64 s = (u64)r[i] + (c & 0xffffffffUL);
    y[i] = (u32)s;
    c = (c >> 32) + (s >> 32);
  }
  if (c != 0) {
    for (int i = 0; i < n; ++i) {
      r[i] = y[i];
    }
  }
}
DEVICE_FN u256 norm256(u256 x, u64 C) {
  u32 w[8];
  split256(x, w);
  norm_w(w, 8, C);
  return join256(w);
}

/* mulmod64 (any operands, canonical result). */
DEVICE_FN u64 mulmod64(u64 a, u64 b, u64 C) {
  const u64 lo = a * b;
  const u64 hi = MULHI64(a, b);
  const u64 hc_lo = hi * C;
  const u64 hc_hi = MULHI64(hi, C);
  const u64 s = lo + hc_lo;
  const u64 carry = hc_hi + (s < lo ? 1UL : 0UL);
  u64 t = s + carry * C;
  if (t < s) {
    KYV_RARE(0);
    t += C;
  }
  return norm64(t, C);
}

/* mulmod128 (any operands, canonical result): 64-bit schoolbook, then the fold by C. */
DEVICE_FN u128 mulmod128(u128 a, u128 b, u64 C) {
  u64 t[4];
  {
    const u64 p00l = a.v[0] * b.v[0], p00h = MULHI64(a.v[0], b.v[0]);
    const u64 p01l = a.v[0] * b.v[1], p01h = MULHI64(a.v[0], b.v[1]);
    const u64 p10l = a.v[1] * b.v[0], p10h = MULHI64(a.v[1], b.v[0]);
    const u64 p11l = a.v[1] * b.v[1], p11h = MULHI64(a.v[1], b.v[1]);
    t[0] = p00l;
    u64 s1 = p00h + p01l;
    u64 c2 = s1 < p01l ? 1UL : 0UL;
    s1 += p10l;
    c2 += s1 < p10l ? 1UL : 0UL;
    t[1] = s1;
    u64 s2 = p01h + p10h;
    u64 c3 = s2 < p10h ? 1UL : 0UL;
    s2 += p11l;
    c3 += s2 < p11l ? 1UL : 0UL;
    s2 += c2;
    c3 += s2 < c2 ? 1UL : 0UL;
    t[2] = s2;
    t[3] = p11h + c3;
  }
  u64 r[2];
  u64 carry = 0;
  for (int i = 0; i < 2; ++i) {
    const u64 pl = t[2 + i] * C, ph = MULHI64(t[2 + i], C);
    u64 s = t[i] + pl;
    u64 c = s < pl ? 1UL : 0UL;
    s += carry;
    c += s < carry ? 1UL : 0UL;
    r[i] = s;
    carry = ph + c;
  }
  /* Fold the carry (at most C) once more, then at most one more carry. */
  const u64 f = carry * C;
  r[0] += f;
  u64 up = r[0] < f ? 1UL : 0UL;
  r[1] += up;
  up = (up != 0 && r[1] == 0) ? 1UL : 0UL;
  if (up != 0) {
    KYV_RARE(1);
    r[0] += C;
  }
  return norm128(mk128(r[0], r[1]), C);
}

/* BEGIN GENERATED ASM (src/backend/kernels/gen_asm.py) */
/* clang-format off */
/* CUDA inline assembly of the products, squares and lazy folds on 32-bit limbs, with
 * the hardware carry flag; the same results as the portable section below. */
#if defined(KYV_ASM_ARITH)
DEVICE_FN void mul2_asm(const u32* a, const u32* b, u32* t) {
  for (int k = 0; k < 4; ++k) {
    t[k] = 0;
  }
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %3, %4;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %3, %5;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "addc.u32 %2, %2, 0;\n\t"
      "mul.hi.u32 p, %3, %4;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %3, %5;\n\t"
      "addc.u32 %2, %2, p;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2])
      : "r"(a[0]), "r"(b[0]), "r"(b[1]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %3, %4;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %3, %5;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "addc.u32 %2, %2, 0;\n\t"
      "mul.hi.u32 p, %3, %4;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %3, %5;\n\t"
      "addc.u32 %2, %2, p;\n\t"
      "}\n\t"
      : "+r"(t[1]), "+r"(t[2]), "+r"(t[3])
      : "r"(a[1]), "r"(b[0]), "r"(b[1]));
}
DEVICE_FN void sqr2_asm(const u32* a, u32* t) {
  for (int k = 0; k < 4; ++k) {
    t[k] = 0;
  }
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %2, %3;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.u32 %1, %1, 0;\n\t"
      "mul.hi.u32 p, %2, %3;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "}\n\t"
      : "+r"(t[1]), "+r"(t[2])
      : "r"(a[0]), "r"(a[1]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "add.cc.u32 %0, %0, %0;\n\t"
      "addc.cc.u32 %1, %1, %1;\n\t"
      "addc.cc.u32 %2, %2, %2;\n\t"
      "addc.u32 %3, %3, %3;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3])
      : );
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %4, %4;\n\t"
      "mul.hi.u32 q, %4, %4;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.cc.u32 %1, %1, q;\n\t"
      "mul.lo.u32 p, %5, %5;\n\t"
      "mul.hi.u32 q, %5, %5;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "addc.u32 %3, %3, q;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3])
      : "r"(a[0]), "r"(a[1]));
}
DEVICE_FN u32 fold2_asm(const u32* t, u32* r, u32 c32) {
  u32 carry;
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z, e;\n\t"
      "mov.u32 z, 0;\n\t"
      "mul.lo.u32 p, %5, %7;\n\t"
      "add.cc.u32 %0, %3, p;\n\t"
      "mul.lo.u32 p, %6, %7;\n\t"
      "addc.cc.u32 %1, %4, p;\n\t"
      "addc.u32 e, z, 0;\n\t"
      "mul.hi.u32 p, %5, %7;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %6, %7;\n\t"
      "addc.u32 e, e, p;\n\t"
      "mul.lo.u32 p, e, %7;\n\t"
      "mul.hi.u32 q, e, %7;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.cc.u32 %1, %1, q;\n\t"
      "addc.u32 %2, z, 0;\n\t"
      "}\n\t"
      : "=&r"(r[0]), "=&r"(r[1]), "=&r"(carry)
      : "r"(t[0]), "r"(t[1]), "r"(t[2]), "r"(t[3]), "r"(c32));
  return carry;
}
DEVICE_FN void mul4_asm(const u32* a, const u32* b, u32* t) {
  for (int k = 0; k < 8; ++k) {
    t[k] = 0;
  }
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %5, %6;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %5, %9;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "addc.u32 %4, %4, 0;\n\t"
      "mul.hi.u32 p, %5, %6;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %5, %9;\n\t"
      "addc.u32 %4, %4, p;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4])
      : "r"(a[0]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %5, %6;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %5, %9;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "addc.u32 %4, %4, 0;\n\t"
      "mul.hi.u32 p, %5, %6;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %5, %9;\n\t"
      "addc.u32 %4, %4, p;\n\t"
      "}\n\t"
      : "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5])
      : "r"(a[1]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %5, %6;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %5, %9;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "addc.u32 %4, %4, 0;\n\t"
      "mul.hi.u32 p, %5, %6;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %5, %9;\n\t"
      "addc.u32 %4, %4, p;\n\t"
      "}\n\t"
      : "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6])
      : "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %5, %6;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %5, %9;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "addc.u32 %4, %4, 0;\n\t"
      "mul.hi.u32 p, %5, %6;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %5, %9;\n\t"
      "addc.u32 %4, %4, p;\n\t"
      "}\n\t"
      : "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7])
      : "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]));
}
DEVICE_FN void sqr4_asm(const u32* a, u32* t) {
  for (int k = 0; k < 8; ++k) {
    t[k] = 0;
  }
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %4, %5;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %4, %6;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %4, %7;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "addc.u32 %3, %3, 0;\n\t"
      "mul.hi.u32 p, %4, %5;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %4, %6;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %4, %7;\n\t"
      "addc.u32 %3, %3, p;\n\t"
      "}\n\t"
      : "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %3, %4;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %3, %5;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "addc.u32 %2, %2, 0;\n\t"
      "mul.hi.u32 p, %3, %4;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %3, %5;\n\t"
      "addc.u32 %2, %2, p;\n\t"
      "}\n\t"
      : "+r"(t[3]), "+r"(t[4]), "+r"(t[5])
      : "r"(a[1]), "r"(a[2]), "r"(a[3]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %2, %3;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.u32 %1, %1, 0;\n\t"
      "mul.hi.u32 p, %2, %3;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "}\n\t"
      : "+r"(t[5]), "+r"(t[6])
      : "r"(a[2]), "r"(a[3]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "add.cc.u32 %0, %0, %0;\n\t"
      "addc.cc.u32 %1, %1, %1;\n\t"
      "addc.cc.u32 %2, %2, %2;\n\t"
      "addc.cc.u32 %3, %3, %3;\n\t"
      "addc.cc.u32 %4, %4, %4;\n\t"
      "addc.cc.u32 %5, %5, %5;\n\t"
      "addc.cc.u32 %6, %6, %6;\n\t"
      "addc.u32 %7, %7, %7;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7])
      : );
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %8, %8;\n\t"
      "mul.hi.u32 q, %8, %8;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.cc.u32 %1, %1, q;\n\t"
      "mul.lo.u32 p, %9, %9;\n\t"
      "mul.hi.u32 q, %9, %9;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "addc.cc.u32 %3, %3, q;\n\t"
      "mul.lo.u32 p, %10, %10;\n\t"
      "mul.hi.u32 q, %10, %10;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "addc.cc.u32 %5, %5, q;\n\t"
      "mul.lo.u32 p, %11, %11;\n\t"
      "mul.hi.u32 q, %11, %11;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "addc.u32 %7, %7, q;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]));
}
DEVICE_FN u32 fold4_asm(const u32* t, u32* r, u32 c32) {
  u32 carry;
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z, e;\n\t"
      "mov.u32 z, 0;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "add.cc.u32 %0, %5, p;\n\t"
      "mul.lo.u32 p, %10, %13;\n\t"
      "addc.cc.u32 %1, %6, p;\n\t"
      "mul.lo.u32 p, %11, %13;\n\t"
      "addc.cc.u32 %2, %7, p;\n\t"
      "mul.lo.u32 p, %12, %13;\n\t"
      "addc.cc.u32 %3, %8, p;\n\t"
      "addc.u32 e, z, 0;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %10, %13;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %11, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %12, %13;\n\t"
      "addc.u32 e, e, p;\n\t"
      "mul.lo.u32 p, e, %13;\n\t"
      "mul.hi.u32 q, e, %13;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.cc.u32 %1, %1, q;\n\t"
      "addc.u32 %4, z, 0;\n\t"
      "}\n\t"
      : "=&r"(r[0]), "=&r"(r[1]), "=&r"(r[2]), "=&r"(r[3]), "=&r"(carry)
      : "r"(t[0]), "r"(t[1]), "r"(t[2]), "r"(t[3]), "r"(t[4]), "r"(t[5]), "r"(t[6]), "r"(t[7]), "r"(c32));
  return carry;
}
DEVICE_FN void mul8_asm(const u32* a, const u32* b, u32* t) {
  for (int k = 0; k < 16; ++k) {
    t[k] = 0;
  }
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8])
      : "r"(a[0]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9])
      : "r"(a[1]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10])
      : "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11])
      : "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11]), "+r"(t[12])
      : "r"(a[4]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11]), "+r"(t[12]), "+r"(t[13])
      : "r"(a[5]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11]), "+r"(t[12]), "+r"(t[13]), "+r"(t[14])
      : "r"(a[6]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %9, %10;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.lo.u32 p, %9, %17;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "addc.u32 %8, %8, 0;\n\t"
      "mul.hi.u32 p, %9, %10;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %9, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %9, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %9, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %9, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %9, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %9, %16;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %9, %17;\n\t"
      "addc.u32 %8, %8, p;\n\t"
      "}\n\t"
      : "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11]), "+r"(t[12]), "+r"(t[13]), "+r"(t[14]), "+r"(t[15])
      : "r"(a[7]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]), "r"(b[4]), "r"(b[5]), "r"(b[6]), "r"(b[7]));
}
DEVICE_FN void sqr8_asm(const u32* a, u32* t) {
  for (int k = 0; k < 16; ++k) {
    t[k] = 0;
  }
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %8, %9;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %8, %10;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %8, %11;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %8, %12;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %8, %13;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %8, %14;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.lo.u32 p, %8, %15;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      "mul.hi.u32 p, %8, %9;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %8, %10;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %8, %11;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %8, %12;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %8, %13;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %8, %14;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %8, %15;\n\t"
      "addc.u32 %7, %7, p;\n\t"
      "}\n\t"
      : "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(a[4]), "r"(a[5]), "r"(a[6]), "r"(a[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %7, %8;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %7, %9;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %7, %10;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %7, %11;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %7, %12;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.lo.u32 p, %7, %13;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "addc.u32 %6, %6, 0;\n\t"
      "mul.hi.u32 p, %7, %8;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %7, %9;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %7, %10;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %7, %11;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %7, %12;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %7, %13;\n\t"
      "addc.u32 %6, %6, p;\n\t"
      "}\n\t"
      : "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9])
      : "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(a[4]), "r"(a[5]), "r"(a[6]), "r"(a[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %6, %7;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %6, %8;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %6, %9;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %6, %10;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.lo.u32 p, %6, %11;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "addc.u32 %5, %5, 0;\n\t"
      "mul.hi.u32 p, %6, %7;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %6, %8;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %6, %9;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %6, %10;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %6, %11;\n\t"
      "addc.u32 %5, %5, p;\n\t"
      "}\n\t"
      : "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10])
      : "r"(a[2]), "r"(a[3]), "r"(a[4]), "r"(a[5]), "r"(a[6]), "r"(a[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %5, %6;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.lo.u32 p, %5, %9;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "addc.u32 %4, %4, 0;\n\t"
      "mul.hi.u32 p, %5, %6;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %5, %7;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %5, %8;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %5, %9;\n\t"
      "addc.u32 %4, %4, p;\n\t"
      "}\n\t"
      : "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11])
      : "r"(a[3]), "r"(a[4]), "r"(a[5]), "r"(a[6]), "r"(a[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %4, %5;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %4, %6;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "mul.lo.u32 p, %4, %7;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "addc.u32 %3, %3, 0;\n\t"
      "mul.hi.u32 p, %4, %5;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %4, %6;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %4, %7;\n\t"
      "addc.u32 %3, %3, p;\n\t"
      "}\n\t"
      : "+r"(t[9]), "+r"(t[10]), "+r"(t[11]), "+r"(t[12])
      : "r"(a[4]), "r"(a[5]), "r"(a[6]), "r"(a[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %3, %4;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "mul.lo.u32 p, %3, %5;\n\t"
      "addc.cc.u32 %1, %1, p;\n\t"
      "addc.u32 %2, %2, 0;\n\t"
      "mul.hi.u32 p, %3, %4;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %3, %5;\n\t"
      "addc.u32 %2, %2, p;\n\t"
      "}\n\t"
      : "+r"(t[11]), "+r"(t[12]), "+r"(t[13])
      : "r"(a[5]), "r"(a[6]), "r"(a[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %2, %3;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.u32 %1, %1, 0;\n\t"
      "mul.hi.u32 p, %2, %3;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "}\n\t"
      : "+r"(t[13]), "+r"(t[14])
      : "r"(a[6]), "r"(a[7]));
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "add.cc.u32 %0, %0, %0;\n\t"
      "addc.cc.u32 %1, %1, %1;\n\t"
      "addc.cc.u32 %2, %2, %2;\n\t"
      "addc.cc.u32 %3, %3, %3;\n\t"
      "addc.cc.u32 %4, %4, %4;\n\t"
      "addc.cc.u32 %5, %5, %5;\n\t"
      "addc.cc.u32 %6, %6, %6;\n\t"
      "addc.cc.u32 %7, %7, %7;\n\t"
      "addc.cc.u32 %8, %8, %8;\n\t"
      "addc.cc.u32 %9, %9, %9;\n\t"
      "addc.cc.u32 %10, %10, %10;\n\t"
      "addc.cc.u32 %11, %11, %11;\n\t"
      "addc.cc.u32 %12, %12, %12;\n\t"
      "addc.cc.u32 %13, %13, %13;\n\t"
      "addc.cc.u32 %14, %14, %14;\n\t"
      "addc.u32 %15, %15, %15;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11]), "+r"(t[12]), "+r"(t[13]), "+r"(t[14]), "+r"(t[15])
      : );
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z;\n\t"
      "mul.lo.u32 p, %16, %16;\n\t"
      "mul.hi.u32 q, %16, %16;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.cc.u32 %1, %1, q;\n\t"
      "mul.lo.u32 p, %17, %17;\n\t"
      "mul.hi.u32 q, %17, %17;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "addc.cc.u32 %3, %3, q;\n\t"
      "mul.lo.u32 p, %18, %18;\n\t"
      "mul.hi.u32 q, %18, %18;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "addc.cc.u32 %5, %5, q;\n\t"
      "mul.lo.u32 p, %19, %19;\n\t"
      "mul.hi.u32 q, %19, %19;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "addc.cc.u32 %7, %7, q;\n\t"
      "mul.lo.u32 p, %20, %20;\n\t"
      "mul.hi.u32 q, %20, %20;\n\t"
      "addc.cc.u32 %8, %8, p;\n\t"
      "addc.cc.u32 %9, %9, q;\n\t"
      "mul.lo.u32 p, %21, %21;\n\t"
      "mul.hi.u32 q, %21, %21;\n\t"
      "addc.cc.u32 %10, %10, p;\n\t"
      "addc.cc.u32 %11, %11, q;\n\t"
      "mul.lo.u32 p, %22, %22;\n\t"
      "mul.hi.u32 q, %22, %22;\n\t"
      "addc.cc.u32 %12, %12, p;\n\t"
      "addc.cc.u32 %13, %13, q;\n\t"
      "mul.lo.u32 p, %23, %23;\n\t"
      "mul.hi.u32 q, %23, %23;\n\t"
      "addc.cc.u32 %14, %14, p;\n\t"
      "addc.u32 %15, %15, q;\n\t"
      "}\n\t"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "+r"(t[4]), "+r"(t[5]), "+r"(t[6]), "+r"(t[7]), "+r"(t[8]), "+r"(t[9]), "+r"(t[10]), "+r"(t[11]), "+r"(t[12]), "+r"(t[13]), "+r"(t[14]), "+r"(t[15])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(a[4]), "r"(a[5]), "r"(a[6]), "r"(a[7]));
}
DEVICE_FN u32 fold8_asm(const u32* t, u32* r, u32 c32) {
  u32 carry;
  asm volatile(
      "{\n\t"
      ".reg .u32 p, q, z, e;\n\t"
      "mov.u32 z, 0;\n\t"
      "mul.lo.u32 p, %17, %25;\n\t"
      "add.cc.u32 %0, %9, p;\n\t"
      "mul.lo.u32 p, %18, %25;\n\t"
      "addc.cc.u32 %1, %10, p;\n\t"
      "mul.lo.u32 p, %19, %25;\n\t"
      "addc.cc.u32 %2, %11, p;\n\t"
      "mul.lo.u32 p, %20, %25;\n\t"
      "addc.cc.u32 %3, %12, p;\n\t"
      "mul.lo.u32 p, %21, %25;\n\t"
      "addc.cc.u32 %4, %13, p;\n\t"
      "mul.lo.u32 p, %22, %25;\n\t"
      "addc.cc.u32 %5, %14, p;\n\t"
      "mul.lo.u32 p, %23, %25;\n\t"
      "addc.cc.u32 %6, %15, p;\n\t"
      "mul.lo.u32 p, %24, %25;\n\t"
      "addc.cc.u32 %7, %16, p;\n\t"
      "addc.u32 e, z, 0;\n\t"
      "mul.hi.u32 p, %17, %25;\n\t"
      "add.cc.u32 %1, %1, p;\n\t"
      "mul.hi.u32 p, %18, %25;\n\t"
      "addc.cc.u32 %2, %2, p;\n\t"
      "mul.hi.u32 p, %19, %25;\n\t"
      "addc.cc.u32 %3, %3, p;\n\t"
      "mul.hi.u32 p, %20, %25;\n\t"
      "addc.cc.u32 %4, %4, p;\n\t"
      "mul.hi.u32 p, %21, %25;\n\t"
      "addc.cc.u32 %5, %5, p;\n\t"
      "mul.hi.u32 p, %22, %25;\n\t"
      "addc.cc.u32 %6, %6, p;\n\t"
      "mul.hi.u32 p, %23, %25;\n\t"
      "addc.cc.u32 %7, %7, p;\n\t"
      "mul.hi.u32 p, %24, %25;\n\t"
      "addc.u32 e, e, p;\n\t"
      "mul.lo.u32 p, e, %25;\n\t"
      "mul.hi.u32 q, e, %25;\n\t"
      "add.cc.u32 %0, %0, p;\n\t"
      "addc.cc.u32 %1, %1, q;\n\t"
      "addc.u32 %8, z, 0;\n\t"
      "}\n\t"
      : "=&r"(r[0]), "=&r"(r[1]), "=&r"(r[2]), "=&r"(r[3]), "=&r"(r[4]), "=&r"(r[5]), "=&r"(r[6]), "=&r"(r[7]), "=&r"(carry)
      : "r"(t[0]), "r"(t[1]), "r"(t[2]), "r"(t[3]), "r"(t[4]), "r"(t[5]), "r"(t[6]), "r"(t[7]), "r"(t[8]), "r"(t[9]), "r"(t[10]), "r"(t[11]), "r"(t[12]), "r"(t[13]), "r"(t[14]), "r"(t[15]), "r"(c32));
  return carry;
}
#endif /* KYV_ASM_ARITH */
/* clang-format on */
/* END GENERATED ASM */

#if defined(KYV_ASM_ARITH)

DEVICE_FN void mul_w(const u32* a, const u32* b, u32* t, int n) {
  if (n == 8) {
    mul8_asm(a, b, t);
  } else if (n == 4) {
    mul4_asm(a, b, t);
  } else {
    mul2_asm(a, b, t);
  }
}
DEVICE_FN void sqr_w(const u32* a, u32* t, int n) {
  if (n == 8) {
    sqr8_asm(a, t);
  } else if (n == 4) {
    sqr4_asm(a, t);
  } else {
    sqr2_asm(a, t);
  }
}
DEVICE_FN u32 fold_small_w(const u32* t, u32* r, int n, u64 C) {
  if (n == 8) {
    return fold8_asm(t, r, (u32)C);
  }
  if (n == 4) {
    return fold4_asm(t, r, (u32)C);
  }
  return fold2_asm(t, r, (u32)C);
}

#else /* the portable section */

/* Products on n 32-bit limbs into 2n words: schoolbook with a 64-bit accumulator per row. */
DEVICE_FN void mul_w(const u32* a, const u32* b, u32* t, int n) {
  for (int i = 0; i < 2 * n; ++i) {
    t[i] = 0;
  }
  for (int i = 0; i < n; ++i) {
    u64 c = 0;
    for (int j = 0; j < n; ++j) {
      const u64 acc = (u64)a[i] * b[j] + t[i + j] + c;
      t[i + j] = (u32)acc;
      c = acc >> 32;
    }
    t[i + n] = (u32)c;
  }
}
/* Square: the cross products once, doubled by a one-bit shift, then the squares along the
 * even word pairs. */
DEVICE_FN void sqr_w(const u32* a, u32* t, int n) {
  for (int i = 0; i < 2 * n; ++i) {
    t[i] = 0;
  }
  for (int i = 0; i < n - 1; ++i) {
    u64 c = 0;
    for (int j = i + 1; j < n; ++j) {
      const u64 acc = (u64)a[i] * a[j] + t[i + j] + c;
      t[i + j] = (u32)acc;
      c = acc >> 32;
    }
    t[i + n] = (u32)c;
  }
  u32 top = 0;
  for (int i = 0; i < 2 * n; ++i) {
    const u32 w = t[i];
    t[i] = (w << 1) | top;
    top = w >> 31;
  }
  u64 c = 0;
  for (int i = 0; i < n; ++i) {
    const u64 sq = (u64)a[i] * a[i];
    const u64 lo = (u64)t[2 * i] + (u32)sq + c;
    t[2 * i] = (u32)lo;
    const u64 hi = (u64)t[2 * i + 1] + (sq >> 32) + (lo >> 32);
    t[2 * i + 1] = (u32)hi;
    c = hi >> 32;
  }
}

#endif /* KYV_ASM_ARITH */

/* Canonical reduction of 2n words modulo 2^(32n) - C, C < 2^16. */
DEVICE_FN void reduce_small_w(const u32* t, u32* r, int n, u64 C) {
  u64 c = 0;
  for (int i = 0; i < n; ++i) {
    const u64 s = (u64)t[n + i] * C + t[i] + c;
    r[i] = (u32)s;
    c = s >> 32;
  }
  u64 s = c * C + r[0];
  r[0] = (u32)s;
  c = s >> 32;
  for (int i = 1; i < n; ++i) {
    s = (u64)r[i] + c;
    r[i] = (u32)s;
    c = s >> 32;
  }
  if (c != 0) {
    KYV_RARE(2);
    s = (u64)r[0] + C;
    r[0] = (u32)s;
    c = s >> 32;
    for (int i = 1; i < n; ++i) {
      s = (u64)r[i] + c;
      r[i] = (u32)s;
      c = s >> 32;
    }
  }
  norm_w(r, n, C);
}

/* Canonical reduction of 16 words modulo the secp256k1 prime: hi * (2^32 + 977) is hi * 977
 * plus hi one word up. */
DEVICE_FN void reduce8_secp(const u32* t, u32* r) {
  u64 c = 0;
  for (int i = 0; i < 8; ++i) {
    u64 s = (u64)t[8 + i] * 977UL + t[i] + c;
    c = s >> 32;
    s = (s & 0xffffffffUL) + (i > 0 ? t[8 + i - 1] : 0u);
    r[i] = (u32)s;
    c += s >> 32;
  }
  c += t[15];
  /* c < 2^34: fold c * 977 into r0, c's low word and the product's high part into r1, c's
   * high bits into r2. */
  const u64 m = c * 977UL;
  u64 s = (u64)r[0] + (m & 0xffffffffUL);
  r[0] = (u32)s;
  s = (u64)r[1] + (m >> 32) + (c & 0xffffffffUL) + (s >> 32);
  r[1] = (u32)s;
  s = (u64)r[2] + (c >> 32) + (s >> 32);
  r[2] = (u32)s;
  u64 up = s >> 32;
  for (int i = 3; i < 8; ++i) {
    s = (u64)r[i] + up;
    r[i] = (u32)s;
    up = s >> 32;
  }
  if (up != 0) {
    KYV_RARE(3);
    s = (u64)r[0] + 977UL;
    r[0] = (u32)s;
    s = (u64)r[1] + 1UL + (s >> 32);
    r[1] = (u32)s;
    up = s >> 32;
    for (int i = 2; i < 8; ++i) {
      s = (u64)r[i] + up;
      r[i] = (u32)s;
      up = s >> 32;
    }
  }
  norm_w(r, 8, KYV_SECP_C);
}

#if !defined(KYV_ASM_ARITH)
/* Lazy fold of 2n words to n words congruent modulo 2^(32n) - C: returns the carry out of word
 * 1 (0 or 1), which fold_fix adds back. */
DEVICE_FN u32 fold_small_w(const u32* t, u32* r, int n, u64 C) {
  u64 c = 0;
  for (int i = 0; i < n; ++i) {
    const u64 s = (u64)t[n + i] * C + t[i] + c;
    r[i] = (u32)s;
    c = s >> 32;
  }
  u64 s = c * C + r[0];
  r[0] = (u32)s;
  s = (u64)r[1] + (s >> 32);
  r[1] = (u32)s;
  return (u32)(s >> 32);
}
#endif /* !KYV_ASM_ARITH */
/* The rare end of a lazy fold: the carry c stands for 2^64 more. */
DEVICE_FN void fold_fix(u32* r, int n, u32 c, u64 C) {
  u64 s = c;
  for (int i = 2; i < n; ++i) {
    s += r[i];
    r[i] = (u32)s;
    s >>= 32;
  }
  if (s != 0) {
    s = (u64)r[0] + C;
    r[0] = (u32)s;
    r[1] += (u32)(s >> 32);
  }
}

/* Canonical products and squares modulo 2^256 - C (or the secp256k1 prime when C = 2^32 + 977),
 * any operands. */
DEVICE_FN u256 mulmod256(u256 a, u256 b, u64 C) {
  u32 x[8], y[8], t[16], r[8];
  split256(a, x);
  split256(b, y);
  mul_w(x, y, t, 8);
  if (C == KYV_SECP_C) {
    reduce8_secp(t, r);
  } else {
    reduce_small_w(t, r, 8, C);
  }
  return join256(r);
}
DEVICE_FN u256 sqrmod256(u256 a, u64 C) {
  u32 x[8], t[16], r[8];
  split256(a, x);
  sqr_w(x, t, 8);
  if (C == KYV_SECP_C) {
    reduce8_secp(t, r);
  } else {
    reduce_small_w(t, r, 8, C);
  }
  return join256(r);
}
DEVICE_FN u256 sqrn256(u256 a, int n, u64 C) {
  for (int i = 0; i < n; ++i) {
    a = sqrmod256(a, C);
  }
  return a;
}

/* Two independent lazy chains in one block: both products, both folds, one shared rare fix.
 * Inputs and outputs are n-word lazy values. */
DEVICE_FN void mul_x2(const u32* a, const u32* b, u32* ra, const u32* c, const u32* d, u32* rc,
                      int n, u64 C) {
  u32 t[16], u[16];
  mul_w(a, b, t, n);
  mul_w(c, d, u, n);
  const u32 ca = fold_small_w(t, ra, n, C);
  const u32 cc = fold_small_w(u, rc, n, C);
  if ((ca | cc) != 0) {
    KYV_RARE(4);
    fold_fix(ra, n, ca, C);
    fold_fix(rc, n, cc, C);
  }
}
DEVICE_FN void sqr_x2(u32* a, u32* c, int n, u64 C) {
  u32 t[16], u[16];
  sqr_w(a, t, n);
  sqr_w(c, u, n);
  const u32 ca = fold_small_w(t, a, n, C);
  const u32 cc = fold_small_w(u, c, n, C);
  if ((ca | cc) != 0) {
    KYV_RARE(5);
    fold_fix(a, n, ca, C);
    fold_fix(c, n, cc, C);
  }
}

/* Paired fixed-exponent powers on n 32-bit limbs (n = 2, 4, 8), in place, lazy in and out.
 * The odd powers sit in private arrays indexed at run time; the schedule is the library's. */
DEVICE_FN void exp_pair_w(u32* r, u32* s, int n, u64 C, int first, int steps,
                          CONST_PTR const u8* sq, CONST_PTR const u8* ix, int odd, int tail) {
  u32 orr[8][8], oss[8][8], r2[8], s2[8];
  for (int k = 0; k < n; ++k) {
    orr[0][k] = r[k];
    oss[0][k] = s[k];
    r2[k] = r[k];
    s2[k] = s[k];
  }
  sqr_x2(r2, s2, n, C);
  for (int i = 1; i < odd; ++i) {
    mul_x2(orr[i - 1], r2, orr[i], oss[i - 1], s2, oss[i], n, C);
  }
  for (int k = 0; k < n; ++k) {
    r[k] = orr[first][k];
    s[k] = oss[first][k];
  }
  for (int i = 0; i < steps; ++i) {
    u32 pr[8], ps[8];
    const int j = ix[i];
    for (int k = 0; k < n; ++k) {
      pr[k] = orr[j][k];
      ps[k] = oss[j][k];
    }
    const int q = sq[i];
    KYV_UNROLL1
    for (int m = 0; m < q; ++m) {
      sqr_x2(r, s, n, C);
    }
    u32 tr[8], ts[8];
    mul_x2(r, pr, tr, s, ps, ts, n, C);
    for (int k = 0; k < n; ++k) {
      r[k] = tr[k];
      s[k] = ts[k];
    }
  }
  for (int m = 0; m < tail; ++m) {
    sqr_x2(r, s, n, C);
  }
}

DEVICE_BIG void expfix64x2(u64* a, u64* b) {
  u32 r[2], s[2];
  r[0] = (u32)*a;
  r[1] = (u32)(*a >> 32);
  s[0] = (u32)*b;
  s[1] = (u32)(*b >> 32);
  exp_pair_w(r, s, 2, KYV_M64_C, KYV_X64_FIRST, KYV_X64_STEPS, KYV_X64_SQ, KYV_X64_IX, KYV_X64_ODD,
             KYV_X64_TAIL);
  norm_w(r, 2, KYV_M64_C);
  norm_w(s, 2, KYV_M64_C);
  *a = (u64)r[0] | ((u64)r[1] << 32);
  *b = (u64)s[0] | ((u64)s[1] << 32);
}
DEVICE_BIG void expfix128x2(u128* a, u128* b) {
  u32 r[4], s[4];
  split128(*a, r);
  split128(*b, s);
  exp_pair_w(r, s, 4, KYV_M128_C, KYV_X128_FIRST, KYV_X128_STEPS, KYV_X128_SQ, KYV_X128_IX,
             KYV_X128_ODD, KYV_X128_TAIL);
  norm_w(r, 4, KYV_M128_C);
  norm_w(s, 4, KYV_M128_C);
  *a = join128(r);
  *b = join128(s);
}
DEVICE_BIG void expfix256x2(u256* a, u256* b) {
  u32 r[8], s[8];
  split256(*a, r);
  split256(*b, s);
  exp_pair_w(r, s, 8, KYV_M256_C, KYV_X256_FIRST, KYV_X256_STEPS, KYV_X256_SQ, KYV_X256_IX,
             KYV_X256_ODD, KYV_X256_TAIL);
  norm_w(r, 8, KYV_M256_C);
  norm_w(s, 8, KYV_M256_C);
  *a = join256(r);
  *b = join256(s);
}

/* Single-chain powers, canonical after every product, the exponent read at run time with a
 * 4-bit sliding window over eight odd powers: an independent check of the paired form. */
DEVICE_BIG u64 expfix64(u64 x) {
  const u64 C = KYV_M64_C;
  u64 o[8];
  o[0] = norm64(x, C);
  const u64 x2 = mulmod64(o[0], o[0], C);
  for (int i = 1; i < 8; ++i) {
    o[i] = mulmod64(o[i - 1], x2, C);
  }
  const u64 e = KYV_E64[0];
  int top = 63;
  while (((e >> top) & 1) == 0) {
    --top;
  }
  u64 r = 1;
  int started = 0;
  for (int i = top; i >= 0;) {
    if (((e >> i) & 1) == 0) {
      r = mulmod64(r, r, C);
      --i;
      continue;
    }
    int j = i - 3 < 0 ? 0 : i - 3;
    while (((e >> j) & 1) == 0) {
      ++j;
    }
    const u32 v = (u32)((e >> j) & ((1UL << (i - j + 1)) - 1));
    if (started) {
      for (int k = 0; k < i - j + 1; ++k) {
        r = mulmod64(r, r, C);
      }
      r = mulmod64(r, o[(v - 1) / 2], C);
    } else {
      r = o[(v - 1) / 2];
      started = 1;
    }
    i = j - 1;
  }
  return r;
}
DEVICE_FN u32 exp_bit(CONST_PTR const u64* e, int i) {
  return (u32)(e[i / 64] >> (i % 64)) & 1u;
}
DEVICE_BIG u128 expfix128(u128 x) {
  const u64 C = KYV_M128_C;
  u128 o[8];
  o[0] = norm128(x, C);
  const u128 x2 = mulmod128(o[0], o[0], C);
  for (int i = 1; i < 8; ++i) {
    o[i] = mulmod128(o[i - 1], x2, C);
  }
  int top = 127;
  while (exp_bit(KYV_E128, top) == 0) {
    --top;
  }
  u128 r = mk128(1, 0);
  int started = 0;
  for (int i = top; i >= 0;) {
    if (exp_bit(KYV_E128, i) == 0) {
      r = mulmod128(r, r, C);
      --i;
      continue;
    }
    int j = i - 3 < 0 ? 0 : i - 3;
    while (exp_bit(KYV_E128, j) == 0) {
      ++j;
    }
    u32 v = 0;
    for (int k = i; k >= j; --k) {
      v = (v << 1) | exp_bit(KYV_E128, k);
    }
    if (started) {
      for (int k = 0; k < i - j + 1; ++k) {
        r = mulmod128(r, r, C);
      }
      r = mulmod128(r, o[(v - 1) / 2], C);
    } else {
      r = o[(v - 1) / 2];
      started = 1;
    }
    i = j - 1;
  }
  return r;
}
DEVICE_BIG u256 expfix256(u256 x) {
  const u64 C = KYV_M256_C;
  u256 o[8];
  o[0] = norm256(x, C);
  const u256 x2 = sqrmod256(o[0], C);
  for (int i = 1; i < 8; ++i) {
    o[i] = mulmod256(o[i - 1], x2, C);
  }
  int top = 255;
  while (exp_bit(KYV_E256, top) == 0) {
    --top;
  }
  u256 r = mk256(1, 0, 0, 0);
  int started = 0;
  for (int i = top; i >= 0;) {
    if (exp_bit(KYV_E256, i) == 0) {
      r = sqrmod256(r, C);
      --i;
      continue;
    }
    int j = i - 3 < 0 ? 0 : i - 3;
    while (exp_bit(KYV_E256, j) == 0) {
      ++j;
    }
    u32 v = 0;
    for (int k = i; k >= j; --k) {
      v = (v << 1) | exp_bit(KYV_E256, k);
    }
    if (started) {
      r = sqrn256(r, i - j + 1, C);
      r = mulmod256(r, o[(v - 1) / 2], C);
    } else {
      r = o[(v - 1) / 2];
      started = 1;
    }
    i = j - 1;
  }
  return r;
}

/* Fixed-base table powers (tables in the layout of table_layout.h). */
DEVICE_FN u64 powtab64(GLOBAL const u64* tab, u64 e) {
  const u64 C = KYV_F64_C;
  u64 r = tab[e & 0xff];
  for (int i = 1; i < 8; ++i) {
    r = mulmod64(r, tab[i * 256 + ((e >> (8 * i)) & 0xff)], C);
  }
  return r;
}
DEVICE_FN u128 powtab128(GLOBAL const u64* tab, u128 e) {
  const u64 C = KYV_F128_C;
  GLOBAL const u64* p = tab + 2 * (e.v[0] & 0xff);
  u128 r = mk128(p[0], p[1]);
  for (int i = 1; i < 16; ++i) {
    const u32 b = (u32)(e.v[i / 8] >> (8 * (i % 8))) & 0xffu;
    p = tab + 2 * ((u64)i * 256 + b);
    r = mulmod128(r, mk128(p[0], p[1]), C);
  }
  return r;
}
/* Digit i of a pow256 exponent: the KYV_POW256_BITS-bit field at bit i * bits (it may straddle
 * two limbs; bits above 255 read as zero). */
DEVICE_FN u32 pow_digit(const u256* e, int i) {
#if KYV_POW256_BITS == 8
  return (u32)(e->v[i / 8] >> (8 * (i % 8))) & 0xffu;
#else
  const int pos = i * KYV_POW256_BITS;
  const int limb = pos / 64, bit = pos % 64;
  u64 d = e->v[limb] >> bit;
  if (bit + KYV_POW256_BITS > 64 && limb < 3) {
    d |= e->v[limb + 1] << (64 - bit);
  }
  return (u32)(d & ((1UL << KYV_POW256_BITS) - 1));
#endif
}
DEVICE_FN GLOBAL const u64* pow256_entry(GLOBAL const u64* tab, int row, u32 d) {
  return tab + 4 * ((u64)row * KYV_POW256_ENTRIES + d);
}
/* Both table products at once, lazily, with the next row's entries loaded ahead; canonical
 * results. */
DEVICE_BIG void powtab256x2(GLOBAL const u64* tab, const u256* e, const u256* f, u256* re,
                            u256* rf) {
  const u64 C = KYV_F256_C;
  u32 a[8], b[8], na[8], nb[8];
  split256(gload256(pow256_entry(tab, 0, pow_digit(e, 0))), a);
  split256(gload256(pow256_entry(tab, 0, pow_digit(f, 0))), b);
  split256(gload256(pow256_entry(tab, 1, pow_digit(e, 1))), na);
  split256(gload256(pow256_entry(tab, 1, pow_digit(f, 1))), nb);
  for (int i = 1; i < KYV_POW256_ROWS; ++i) {
    u32 ta[8], tb[8];
    for (int k = 0; k < 8; ++k) {
      ta[k] = na[k];
      tb[k] = nb[k];
    }
    const int next = i + 1 < KYV_POW256_ROWS ? i + 1 : 0;
    split256(gload256(pow256_entry(tab, next, pow_digit(e, next))), na);
    split256(gload256(pow256_entry(tab, next, pow_digit(f, next))), nb);
    u32 ra[8], rb[8];
    mul_x2(a, ta, ra, b, tb, rb, 8, C);
    for (int k = 0; k < 8; ++k) {
      a[k] = ra[k];
      b[k] = rb[k];
    }
  }
  norm_w(a, 8, C);
  norm_w(b, 8, C);
  *re = join256(a);
  *rf = join256(b);
}
DEVICE_BIG u256 powtab256(GLOBAL const u64* tab, u256 e) {
  u256 r = gload256(pow256_entry(tab, 0, pow_digit(&e, 0)));
  for (int i = 1; i < KYV_POW256_ROWS; ++i) {
    r = mulmod256(r, gload256(pow256_entry(tab, i, pow_digit(&e, i))), KYV_F256_C);
  }
  return r;
}

/* ============================================================================================
 * Inversion: safegcd with signed 30-bit limbs (Bernstein-Yang divsteps, libsecp256k1's modinv32
 * form), with the modulus limbs M0, M1 and 2^16 as constants of the inlined code.
 * ========================================================================================== */

typedef struct {
  i32 v[9];
} s30;

DEVICE_FN s30 to_s30(u256 a) {
  s30 r;
  for (int i = 0; i < 9; ++i) {
    const int pos = 30 * i, limb = pos / 64, bit = pos % 64;
    u64 w = a.v[limb] >> bit;
    if (bit > 34 && limb < 3) {
      w |= a.v[limb + 1] << (64 - bit);
    }
    r.v[i] = (i32)(w & (i < 8 ? 0x3fffffffUL : 0xffffUL));
  }
  return r;
}
DEVICE_FN u256 from_s30(s30 a) {
  u256 r = mk256(0, 0, 0, 0);
  for (int i = 0; i < 9; ++i) {
    const int pos = 30 * i, limb = pos / 64, bit = pos % 64;
    const u64 w = (u64)(u32)a.v[i];
    r.v[limb] |= w << bit;
    if (bit > 34 && limb < 3) {
      r.v[limb + 1] |= w >> (64 - bit);
    }
  }
  return r;
}
DEVICE_FN i32 mod_limb(int i, i32 m0, i32 m1) {
  return i == 0 ? m0 : (i == 1 ? m1 : (i == 8 ? 65536 : 0));
}

/* 30 divsteps on the bottom limbs; the matrix (u, v, q, r) is scaled by 2^30. */
DEVICE_FN i32 divsteps30(i32 zeta, u32 f0, u32 g0, i32* t) {
  u32 u = 1, v = 0, q = 0, r = 1;
  u32 f = f0, g = g0;
  for (int i = 0; i < 30; ++i) {
#if defined(KYV_DIVSTEPS_MASKS)
    u32 c1 = (u32)(zeta >> 31);
    const u32 c2 = 0u - (g & 1u);
    const u32 x = (f ^ c1) - c1, y = (u ^ c1) - c1, z = (v ^ c1) - c1;
    g += x & c2;
    q += y & c2;
    r += z & c2;
    c1 &= c2;
    zeta = (i32)(((u32)zeta ^ c1) - 1u);
    f += g & c1;
    u += q & c1;
    v += r & c1;
#else
    const u32 c1 = (u32)(zeta >> 31);
    const u32 c2 = 0u - (g & 1u);
    const u32 m = c2 & (c1 | 1u);
    g += f * m;
    q += u * m;
    r += v * m;
    const u32 s = c1 & c2;
    zeta = (i32)(((u32)zeta ^ s) - 1u);
    const u32 w = s & 1u;
    f += g * w;
    u += q * w;
    v += r * w;
#endif
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t[0] = (i32)u;
  t[1] = (i32)v;
  t[2] = (i32)q;
  t[3] = (i32)r;
  return zeta;
}

DEVICE_FN void update_de(s30* d, s30* e, const i32* t, i32 m0, i32 m1, u32 inv30) {
  const i32 u = t[0], v = t[1], q = t[2], r = t[3];
  const i32 sd = d->v[8] >> 31, se = e->v[8] >> 31;
  i32 md = (u & sd) + (v & se);
  i32 me = (q & sd) + (r & se);
  i64 cd = (i64)u * d->v[0] + (i64)v * e->v[0];
  i64 ce = (i64)q * d->v[0] + (i64)r * e->v[0];
  md -= (i32)((inv30 * (u32)cd + (u32)md) & 0x3fffffffu);
  me -= (i32)((inv30 * (u32)ce + (u32)me) & 0x3fffffffu);
  cd += (i64)m0 * md;
  ce += (i64)m0 * me;
  cd >>= 30;
  ce >>= 30;
  for (int i = 1; i < 9; ++i) {
    cd += (i64)u * d->v[i] + (i64)v * e->v[i];
    ce += (i64)q * d->v[i] + (i64)r * e->v[i];
    const i32 mi = mod_limb(i, m0, m1);
    if (mi != 0) {
      cd += (i64)mi * md;
      ce += (i64)mi * me;
    }
    d->v[i - 1] = (i32)((u32)cd & 0x3fffffffu);
    cd >>= 30;
    e->v[i - 1] = (i32)((u32)ce & 0x3fffffffu);
    ce >>= 30;
  }
  d->v[8] = (i32)cd;
  e->v[8] = (i32)ce;
}

DEVICE_FN void update_fg(s30* f, s30* g, const i32* t) {
  const i32 u = t[0], v = t[1], q = t[2], r = t[3];
  i64 cf = (i64)u * f->v[0] + (i64)v * g->v[0];
  i64 cg = (i64)q * f->v[0] + (i64)r * g->v[0];
  cf >>= 30;
  cg >>= 30;
  for (int i = 1; i < 9; ++i) {
    cf += (i64)u * f->v[i] + (i64)v * g->v[i];
    cg += (i64)q * f->v[i] + (i64)r * g->v[i];
    f->v[i - 1] = (i32)((u32)cf & 0x3fffffffu);
    cf >>= 30;
    g->v[i - 1] = (i32)((u32)cg & 0x3fffffffu);
    cg >>= 30;
  }
  f->v[8] = (i32)cf;
  g->v[8] = (i32)cg;
}

DEVICE_FN void normalize30(s30* r, i32 sign, i32 m0, i32 m1) {
  i32 cond_add = r->v[8] >> 31;
  for (int i = 0; i < 9; ++i) {
    r->v[i] += mod_limb(i, m0, m1) & cond_add;
  }
  const i32 neg = sign >> 31;
  for (int i = 0; i < 9; ++i) {
    r->v[i] = (r->v[i] ^ neg) - neg;
  }
  for (int i = 0; i < 8; ++i) {
    r->v[i + 1] += r->v[i] >> 30;
    r->v[i] &= 0x3fffffff;
  }
  cond_add = r->v[8] >> 31;
  for (int i = 0; i < 9; ++i) {
    r->v[i] += mod_limb(i, m0, m1) & cond_add;
  }
  for (int i = 0; i < 8; ++i) {
    r->v[i + 1] += r->v[i] >> 30;
    r->v[i] &= 0x3fffffff;
  }
}

/* x^-1 modulo M = 2^256 + M1 * 2^30 + M0 for x in [0, M); 0 gives 0. `batches` is 20, or less
 * only to test the early stop. */
DEVICE_FN u256 modinv256(u256 x, i32 m0, i32 m1, u32 inv30, int early_stop) {
  s30 d, e, f, g;
  for (int i = 0; i < 9; ++i) {
    d.v[i] = 0;
    e.v[i] = 0;
    f.v[i] = mod_limb(i, m0, m1);
  }
  e.v[0] = 1;
  g = to_s30(x);
  i32 zeta = -1;
  for (int batch = 0; batch < 20; ++batch) {
    i32 t[4];
    zeta = divsteps30(zeta, (u32)f.v[0], (u32)g.v[0], t);
    update_de(&d, &e, t, m0, m1, inv30);
    update_fg(&f, &g, t);
    if (early_stop && batch >= 16) {
      i32 any = 0;
      for (int i = 0; i < 9; ++i) {
        any |= g.v[i];
      }
      if (any == 0) {
        break;
      }
    }
  }
  normalize30(&d, f.v[8], m0, m1);
  return from_s30(d);
}

DEVICE_BIG u256 inv_secp(u256 a) {
  return modinv256(a, KYV_MODINV_SECP_M0, KYV_MODINV_SECP_M1, KYV_MODINV_SECP_INV30, 1);
}
DEVICE_BIG u256 inv_f256(u256 a) {
  return modinv256(norm256(a, KYV_F256_C), KYV_MODINV_F256_M0, KYV_MODINV_F256_M1,
                   KYV_MODINV_F256_INV30, 1);
}

/* Fermat references, a^(p-2): the slower chains safegcd was measured against. */
DEVICE_BIG u256 inv_secp_fermat(u256 a) {
  const u64 C = KYV_SECP_C;
  const u256 x2 = mulmod256(sqrmod256(a, C), a, C);
  const u256 x3 = mulmod256(sqrmod256(x2, C), a, C);
  const u256 x6 = mulmod256(sqrn256(x3, 3, C), x3, C);
  const u256 x9 = mulmod256(sqrn256(x6, 3, C), x3, C);
  const u256 x11 = mulmod256(sqrn256(x9, 2, C), x2, C);
  const u256 x22 = mulmod256(sqrn256(x11, 11, C), x11, C);
  const u256 x44 = mulmod256(sqrn256(x22, 22, C), x22, C);
  const u256 x88 = mulmod256(sqrn256(x44, 44, C), x44, C);
  const u256 x176 = mulmod256(sqrn256(x88, 88, C), x88, C);
  const u256 x220 = mulmod256(sqrn256(x176, 44, C), x44, C);
  const u256 x223 = mulmod256(sqrn256(x220, 3, C), x3, C);
  u256 t = mulmod256(sqrn256(x223, 23, C), x22, C);
  t = mulmod256(sqrn256(t, 5, C), a, C);
  t = mulmod256(sqrn256(t, 3, C), x2, C);
  return mulmod256(sqrn256(t, 2, C), a, C);
}
DEVICE_BIG u256 inv_f256_fermat(u256 a) {
  const u64 C = KYV_F256_C;
  a = norm256(a, C);
  const u256 x2 = mulmod256(sqrmod256(a, C), a, C);
  const u256 x3 = mulmod256(sqrmod256(x2, C), a, C);
  const u256 x6 = mulmod256(sqrn256(x3, 3, C), x3, C);
  const u256 x12 = mulmod256(sqrn256(x6, 6, C), x6, C);
  const u256 x15 = mulmod256(sqrn256(x12, 3, C), x3, C);
  const u256 x30 = mulmod256(sqrn256(x15, 15, C), x15, C);
  const u256 x60 = mulmod256(sqrn256(x30, 30, C), x30, C);
  const u256 x120 = mulmod256(sqrn256(x60, 60, C), x60, C);
  const u256 x240 = mulmod256(sqrn256(x120, 120, C), x120, C);
  /* The low 16 bits of p - 2: 0111 0010 1110 1101. */
  u256 t = mulmod256(sqrn256(x240, 4, C), x3, C);
  t = mulmod256(sqrn256(t, 3, C), a, C);
  t = sqrmod256(t, C);
  t = mulmod256(sqrn256(t, 3, C), x3, C);
  t = sqrmod256(t, C);
  t = mulmod256(sqrn256(t, 2, C), x2, C);
  return mulmod256(sqrn256(t, 2, C), a, C);
}

/* ============================================================================================
 * Curve work on secp256k1: field elements canonical at every step.
 * ========================================================================================== */

DEVICE_FN u256 fadd(u256 a, u256 b) {
  u32 x[8], y[8], s[8], t[8];
  split256(a, x);
  split256(b, y);
  u64 c = 0;
  for (int i = 0; i < 8; ++i) {
    c += (u64)x[i] + y[i];
    s[i] = (u32)c;
    c >>= 32;
  }
  u64 d = 0;
  u64 k = KYV_SECP_C;
  for (int i = 0; i < 8; ++i) {
    d += (u64)s[i] + (k & 0xffffffffUL);
    k >>= 32;
    t[i] = (u32)d;
    d >>= 32;
  }
  return join256((c | d) != 0 ? t : s);
}
DEVICE_FN u256 fsub(u256 a, u256 b) {
  u32 x[8], y[8], s[8];
  split256(a, x);
  split256(b, y);
  i64 c = 0;
  for (int i = 0; i < 8; ++i) {
    c += (i64)x[i] - (i64)y[i];
    s[i] = (u32)c;
    c >>= 32;
  }
  if (c != 0) {
    u64 k = KYV_SECP_C;
    i64 d = 0;
    for (int i = 0; i < 8; ++i) {
      d += (i64)s[i] - (i64)(k & 0xffffffffUL);
      k >>= 32;
      s[i] = (u32)d;
      d >>= 32;
    }
  }
  return join256(s);
}
DEVICE_FN u256 fmul(u256 a, u256 b) {
  return mulmod256(a, b, KYV_SECP_C);
}
DEVICE_FN u256 fsq(u256 a) {
  return sqrmod256(a, KYV_SECP_C);
}

typedef struct {
  u256 x, y, z;
  int inf;
} jac;

DEVICE_FN void jac_double(jac* p) {
  const u256 a = fsq(p->x);
  const u256 b = fsq(p->y);
  const u256 c = fsq(b);
  u256 d = fsub(fsub(fsq(fadd(p->x, b)), a), c);
  d = fadd(d, d);
  const u256 e = fadd(fadd(a, a), a);
  const u256 f = fsq(e);
  const u256 x3 = fsub(f, fadd(d, d));
  u256 c8 = fadd(c, c);
  c8 = fadd(c8, c8);
  c8 = fadd(c8, c8);
  const u256 y3 = fsub(fmul(e, fsub(d, x3)), c8);
  const u256 yz = fmul(p->y, p->z);
  p->z = fadd(yz, yz);
  p->x = x3;
  p->y = y3;
}

/* Accumulator += affine (x2, y2), the equal and opposite cases exact. */
DEVICE_FN void jac_add_affine(jac* p, u256 x2, u256 y2) {
  if (p->inf) {
    p->x = x2;
    p->y = y2;
    p->z = mk256(1, 0, 0, 0);
    p->inf = 0;
    return;
  }
  const u256 z1z1 = fsq(p->z);
  const u256 u2 = fmul(x2, z1z1);
  const u256 s2 = fmul(fmul(y2, p->z), z1z1);
  const u256 h = fsub(u2, p->x);
  const u256 r = fsub(s2, p->y);
  if (is_zero256(h)) {
    KYV_RARE(6);
    if (is_zero256(r)) {
      jac_double(p);
    } else {
      p->inf = 1;
      p->x = mk256(0, 0, 0, 0);
      p->y = mk256(0, 0, 0, 0);
      p->z = mk256(1, 0, 0, 0);
    }
    return;
  }
  const u256 hh = fsq(h);
  const u256 hhh = fmul(h, hh);
  const u256 v = fmul(p->x, hh);
  const u256 x3 = fsub(fsub(fsq(r), hhh), fadd(v, v));
  const u256 y3 = fsub(fmul(r, fsub(v, x3)), fmul(p->y, hhh));
  p->z = fmul(p->z, h);
  p->x = x3;
  p->y = y3;
}

DEVICE_FN int ge256(u256 a, CONST_PTR const u64* b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b[i]) {
      return a.v[i] > b[i];
    }
  }
  return 1;
}
DEVICE_FN u256 sub256c(u256 a, CONST_PTR const u64* b) {
  u256 r;
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u64 d = a.v[i] - b[i];
    const u64 b1 = a.v[i] < b[i] ? 1UL : 0UL;
    r.v[i] = d - borrow;
    borrow = b1 | (d < borrow ? 1UL : 0UL);
  }
  return r;
}

/* Digit b of a scalar: `width` bits from bit `pos`, bits above 255 reading as zero. */
DEVICE_FN u64 scalar_digit(u256 k, u32 pos, u32 width) {
  const u32 limb = pos / 64, bit = pos % 64;
  u64 d = k.v[limb] >> bit;
  if (bit + width > 64 && limb < 3) {
    d |= k.v[limb + 1] << (64 - bit);
  }
  return d & ((1UL << width) - 1);
}

/* The Jacobian table sum for k * P; k >= n is reduced once, and k = 0 (mod n) is invalid with
 * nothing added and Z = 1, so a batch inversion can include it. */
DEVICE_BIG void curve_sum(GLOBAL const u64* table, u256 k, jac* p, int* invalid) {
  if (ge256(k, KYV_SECP_N)) {
    k = sub256c(k, KYV_SECP_N);
  }
  *invalid = is_zero256(k);
  p->x = mk256(0, 0, 0, 0);
  p->y = mk256(0, 0, 0, 0);
  p->z = mk256(1, 0, 0, 0);
  p->inf = 1;
  for (u32 i = 0; i < (u32)KYV_DIGITS; ++i) {
    u32 pos, width;
    u64 start;
#if KYV_WIDE == 0
    pos = i * KYV_WINDOW;
    width = KYV_WINDOW;
    start = (u64)i * KYV_ENTRIES;
#else
    if (i < (u32)KYV_NARROW) {
      pos = i * KYV_WINDOW;
      width = KYV_WINDOW;
      start = (u64)i * KYV_ENTRIES;
    } else {
      const u32 j = i - KYV_NARROW;
      pos = KYV_NARROW * KYV_WINDOW + j * (KYV_WINDOW + 1);
      width = KYV_WINDOW + 1;
      start = (u64)KYV_NARROW * KYV_ENTRIES + (u64)j * KYV_WIDE_ENTRIES;
    }
#endif
    if (width > 256 - pos) {
      width = 256 - pos;
    }
    const u64 b = scalar_digit(k, pos, width);
    if (b != 0) {
      GLOBAL const u64* e = table + 8 * (start + b - 1);
      jac_add_affine(p, gload256(e), gload256(e + 4));
    }
  }
}

DEVICE_FN void jac_to_affine(const jac* p, u256 zinv, int invalid, u256* x, u256* y) {
  if (invalid) {
    *x = load256(KYV_INVALID_X);
    *y = load256(KYV_INVALID_Y);
    return;
  }
  const u256 z2 = fsq(zinv);
  *x = fmul(p->x, z2);
  *y = fmul(p->y, fmul(z2, zinv));
}

/* k0 H, k1 J, k2 K, k3 L with one shared field inversion (Montgomery's trick). `curves` is the
 * curve part of the table buffer; out holds x0, y0, x1, y1, x2, y2, x3, y3. */
DEVICE_BIG void curve_mul4(GLOBAL const u64* curves, const u256* k, u256* out) {
  jac p[4];
  int invalid[4];
  for (int c = 0; c < 4; ++c) {
    curve_sum(curves + (u64)c * KYV_CURVE_POINTS * 8, k[c], &p[c], &invalid[c]);
  }
  const u256 p01 = fmul(p[0].z, p[1].z);
  const u256 p012 = fmul(p01, p[2].z);
  const u256 all = fmul(p012, p[3].z);
  u256 t = inv_secp(all);
  u256 zi[4];
  zi[3] = fmul(t, p012);
  t = fmul(t, p[3].z);
  zi[2] = fmul(t, p01);
  t = fmul(t, p[2].z);
  zi[1] = fmul(t, p[0].z);
  zi[0] = fmul(t, p[1].z);
  for (int c = 0; c < 4; ++c) {
    jac_to_affine(&p[c], zi[c], invalid[c], &out[2 * c], &out[2 * c + 1]);
  }
}
DEVICE_BIG void curve_mul(GLOBAL const u64* table, u256 k, u256* x, u256* y) {
  jac p;
  int invalid;
  curve_sum(table, k, &p, &invalid);
  jac_to_affine(&p, inv_secp(p.z), invalid, x, y);
}

/* ============================================================================================
 * Standard hashes, one-shot over private buffers.
 * ========================================================================================== */

CONST_ARR u64 KYV_KECCAK_RC[24] = {
    0x0000000000000001UL, 0x0000000000008082UL, 0x800000000000808aUL, 0x8000000080008000UL,
    0x000000000000808bUL, 0x0000000080000001UL, 0x8000000080008081UL, 0x8000000000008009UL,
    0x000000000000008aUL, 0x0000000000000088UL, 0x0000000080008009UL, 0x000000008000000aUL,
    0x000000008000808bUL, 0x800000000000008bUL, 0x8000000000008089UL, 0x8000000000008003UL,
    0x8000000000008002UL, 0x8000000000000080UL, 0x000000000000800aUL, 0x800000008000000aUL,
    0x8000000080008081UL, 0x8000000000008080UL, 0x0000000080000001UL, 0x8000000080008008UL};
/* Rho rotations and pi lane order, one cycle through the 24 lanes after lane 1. */
CONST_ARR u8 KYV_KECCAK_ROT[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                   27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
CONST_ARR u8 KYV_KECCAK_LANE[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                    15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

DEVICE_BIG void keccakf(u64* a) {
  for (int round = 0; round < 24; ++round) {
    u64 c[5];
    for (int x = 0; x < 5; ++x) {
      c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    }
    for (int x = 0; x < 5; ++x) {
      const u64 d = c[(x + 4) % 5] ^ rol64(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) {
        a[y + x] ^= d;
      }
    }
    u64 carried = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = KYV_KECCAK_LANE[i];
      const u64 next = a[j];
      a[j] = rol64(carried, KYV_KECCAK_ROT[i]);
      carried = next;
    }
    for (int y = 0; y < 25; y += 5) {
      u64 r[5];
      for (int x = 0; x < 5; ++x) {
        r[x] = a[y + x];
      }
      for (int x = 0; x < 5; ++x) {
        a[y + x] = r[x] ^ (~r[(x + 1) % 5] & r[(x + 2) % 5]);
      }
    }
    a[0] ^= KYV_KECCAK_RC[round];
  }
}

/* SHA-3 with `outlen` output bytes (rate 200 - 2 outlen). */
DEVICE_BIG void sha3(const u8* msg, u32 len, u32 outlen, u8* out) {
  u64 a[25];
  for (int i = 0; i < 25; ++i) {
    a[i] = 0;
  }
  const u32 rate = 200 - 2 * outlen;
  u32 pos = 0;
  for (u32 i = 0; i < len; ++i) {
    a[pos / 8] ^= (u64)msg[i] << (8 * (pos % 8));
    if (++pos == rate) {
      keccakf(a);
      pos = 0;
    }
  }
  a[pos / 8] ^= 0x06UL << (8 * (pos % 8));
  a[(rate - 1) / 8] ^= 0x80UL << (8 * ((rate - 1) % 8));
  keccakf(a);
  for (u32 i = 0; i < outlen; ++i) {
    out[i] = (u8)(a[i / 8] >> (8 * (i % 8)));
  }
}

CONST_ARR u64 KYV_SHA512_K[80] = {
    0x428a2f98d728ae22UL, 0x7137449123ef65cdUL, 0xb5c0fbcfec4d3b2fUL, 0xe9b5dba58189dbbcUL,
    0x3956c25bf348b538UL, 0x59f111f1b605d019UL, 0x923f82a4af194f9bUL, 0xab1c5ed5da6d8118UL,
    0xd807aa98a3030242UL, 0x12835b0145706fbeUL, 0x243185be4ee4b28cUL, 0x550c7dc3d5ffb4e2UL,
    0x72be5d74f27b896fUL, 0x80deb1fe3b1696b1UL, 0x9bdc06a725c71235UL, 0xc19bf174cf692694UL,
    0xe49b69c19ef14ad2UL, 0xefbe4786384f25e3UL, 0x0fc19dc68b8cd5b5UL, 0x240ca1cc77ac9c65UL,
    0x2de92c6f592b0275UL, 0x4a7484aa6ea6e483UL, 0x5cb0a9dcbd41fbd4UL, 0x76f988da831153b5UL,
    0x983e5152ee66dfabUL, 0xa831c66d2db43210UL, 0xb00327c898fb213fUL, 0xbf597fc7beef0ee4UL,
    0xc6e00bf33da88fc2UL, 0xd5a79147930aa725UL, 0x06ca6351e003826fUL, 0x142929670a0e6e70UL,
    0x27b70a8546d22ffcUL, 0x2e1b21385c26c926UL, 0x4d2c6dfc5ac42aedUL, 0x53380d139d95b3dfUL,
    0x650a73548baf63deUL, 0x766a0abb3c77b2a8UL, 0x81c2c92e47edaee6UL, 0x92722c851482353bUL,
    0xa2bfe8a14cf10364UL, 0xa81a664bbc423001UL, 0xc24b8b70d0f89791UL, 0xc76c51a30654be30UL,
    0xd192e819d6ef5218UL, 0xd69906245565a910UL, 0xf40e35855771202aUL, 0x106aa07032bbd1b8UL,
    0x19a4c116b8d2d0c8UL, 0x1e376c085141ab53UL, 0x2748774cdf8eeb99UL, 0x34b0bcb5e19b48a8UL,
    0x391c0cb3c5c95a63UL, 0x4ed8aa4ae3418acbUL, 0x5b9cca4f7763e373UL, 0x682e6ff3d6b2b8a3UL,
    0x748f82ee5defb2fcUL, 0x78a5636f43172f60UL, 0x84c87814a1f0ab72UL, 0x8cc702081a6439ecUL,
    0x90befffa23631e28UL, 0xa4506cebde82bde9UL, 0xbef9a3f7b2c67915UL, 0xc67178f2e372532bUL,
    0xca273eceea26619cUL, 0xd186b8c721c0c207UL, 0xeada7dd6cde0eb1eUL, 0xf57d4f7fee6ed178UL,
    0x06f067aa72176fbaUL, 0x0a637dc5a2c898a6UL, 0x113f9804bef90daeUL, 0x1b710b35131c471bUL,
    0x28db77f523047d84UL, 0x32caab7b40c72493UL, 0x3c9ebe0a15c9bebcUL, 0x431d67c49c100d4cUL,
    0x4cc5d4becb3e42b6UL, 0x597f299cfc657e2aUL, 0x5fcb6fab3ad6faecUL, 0x6c44198c4a475817UL};
/* SHA-512's initial value; BLAKE2b's is the same (RFC 7693). */
CONST_ARR u64 KYV_SHA512_IV[8] = {0x6a09e667f3bcc908UL, 0xbb67ae8584caa73bUL, 0x3c6ef372fe94f82bUL,
                                  0xa54ff53a5f1d36f1UL, 0x510e527fade682d1UL, 0x9b05688c2b3e6c1fUL,
                                  0x1f83d9abfb41bd6bUL, 0x5be0cd19137e2179UL};

DEVICE_FN u64 load_be64(const u8* p) {
  u64 x = 0;
  for (int i = 0; i < 8; ++i) {
    x = (x << 8) | p[i];
  }
  return x;
}
DEVICE_FN void store_be64(u8* p, u64 x) {
  for (int i = 0; i < 8; ++i) {
    p[i] = (u8)(x >> (56 - 8 * i));
  }
}
DEVICE_FN u64 load_le64(const u8* p) {
  u64 x = 0;
  for (int i = 7; i >= 0; --i) {
    x = (x << 8) | p[i];
  }
  return x;
}
DEVICE_FN u32 load_le32(const u8* p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}
DEVICE_FN u32 ror32(u32 x, u32 n) {
  return (x >> n) | (x << ((32 - n) & 31));
}
DEVICE_FN u32 rol32(u32 x, u32 n) {
  return ror32(x, (32 - n) & 31);
}

DEVICE_BIG void sha512_block(u64* h, const u8* block) {
  u64 w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = load_be64(block + 8 * t);
  }
  for (int t = 16; t < 80; ++t) {
    const u64 s0 = ror64(w[t - 15], 1) ^ ror64(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const u64 s1 = ror64(w[t - 2], 19) ^ ror64(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  u64 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 80; ++t) {
    const u64 t1 = hh + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + ((e & f) ^ (~e & g)) +
                   KYV_SHA512_K[t] + w[t];
    const u64 t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

/* SHA-512 of len bytes (below 2^61), at most two final blocks. */
DEVICE_BIG void sha512(const u8* msg, u32 len, u8* out) {
  u64 h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = KYV_SHA512_IV[i];
  }
  u32 off = 0;
  for (; len - off >= 128; off += 128) {
    sha512_block(h, msg + off);
  }
  u8 block[256];
  const u32 rest = len - off;
  for (u32 i = 0; i < 256; ++i) {
    block[i] = i < rest ? msg[off + i] : (i == rest ? 0x80 : 0);
  }
  const u32 blocks = rest + 17 > 128 ? 2 : 1;
  store_be64(block + 128 * blocks - 8, (u64)len << 3);
  for (u32 b = 0; b < blocks; ++b) {
    sha512_block(h, block + 128 * b);
  }
  for (int i = 0; i < 8; ++i) {
    store_be64(out + 8 * i, h[i]);
  }
}

CONST_ARR u8 KYV_RMD_WORD[160] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15,
    3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,  2,  7,  0,  6,  13, 11,
    5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15, 14, 5,  6,  2,  4,  0,  5,  9,  7,
    12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13, 5,  14, 7,  0,  9,  2,  11, 4,  13, 6,  15, 8,
    1,  10, 3,  12, 6,  11, 3,  7,  0,  13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,  15, 5,  1,
    3,  7,  14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12,
    2,  13, 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
CONST_ARR u8 KYV_RMD_ROT[160] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,  7,
    15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12,
    7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6,
    8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6,  8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11,
    14, 14, 12, 6,  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15,
    11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,
    12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
CONST_ARR u32 KYV_RMD_K[10] = {0x00000000u, 0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xa953fd4eu,
                               0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x7a6d76e9u, 0x00000000u};

DEVICE_FN u32 rmd_f(int group, u32 x, u32 y, u32 z) {
  switch (group) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    case 3:
      return (x & z) | (y & ~z);
    default:
      return x ^ (y | ~z);
  }
}

DEVICE_BIG void ripemd160_block(u32* h, const u8* block) {
  u32 x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = load_le32(block + 4 * i);
  }
  u32 line[2][5];
  for (int side = 0; side < 2; ++side) {
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int j = 0; j < 80; ++j) {
      const int group = j / 16;
      const int f = side == 0 ? group : 4 - group;
      const u32 t = rol32(a + rmd_f(f, b, c, d) + x[KYV_RMD_WORD[80 * side + j]] +
                              KYV_RMD_K[5 * side + group],
                          KYV_RMD_ROT[80 * side + j]) +
                    e;
      a = e;
      e = d;
      d = rol32(c, 10);
      c = b;
      b = t;
    }
    line[side][0] = a;
    line[side][1] = b;
    line[side][2] = c;
    line[side][3] = d;
    line[side][4] = e;
  }
  const u32 t = h[1] + line[0][2] + line[1][3];
  h[1] = h[2] + line[0][3] + line[1][4];
  h[2] = h[3] + line[0][4] + line[1][0];
  h[3] = h[4] + line[0][0] + line[1][1];
  h[4] = h[0] + line[0][1] + line[1][2];
  h[0] = t;
}

DEVICE_BIG void ripemd160(const u8* msg, u32 len, u8* out) {
  u32 h[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
  u32 off = 0;
  for (; len - off >= 64; off += 64) {
    ripemd160_block(h, msg + off);
  }
  u8 block[128];
  const u32 rest = len - off;
  for (u32 i = 0; i < 128; ++i) {
    block[i] = i < rest ? msg[off + i] : (i == rest ? 0x80 : 0);
  }
  const u32 blocks = rest + 9 > 64 ? 2 : 1;
  const u64 bits = (u64)len << 3;
  for (int i = 0; i < 8; ++i) {
    block[64 * blocks - 8 + i] = (u8)(bits >> (8 * i));
  }
  for (u32 b = 0; b < blocks; ++b) {
    ripemd160_block(h, block + 64 * b);
  }
  for (int i = 0; i < 20; ++i) {
    out[i] = (u8)(h[i / 4] >> (8 * (i % 4)));
  }
}

CONST_ARR u8 KYV_BLAKE2_SIGMA[160] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 14, 10, 4,  8,  9,  15, 13,
    6,  1,  12, 0,  2,  11, 7,  5,  3,  11, 8,  12, 0,  5,  2,  15, 13, 10, 14, 3,  6,  7,  1,
    9,  4,  7,  9,  3,  1,  13, 12, 11, 14, 2,  6,  5,  10, 4,  0,  15, 8,  9,  0,  5,  7,  2,
    4,  10, 15, 14, 1,  11, 12, 6,  8,  3,  13, 2,  12, 6,  10, 0,  11, 8,  3,  4,  13, 7,  5,
    15, 14, 1,  9,  12, 5,  1,  15, 14, 13, 4,  10, 0,  7,  6,  3,  9,  2,  8,  11, 13, 11, 7,
    14, 12, 1,  3,  9,  5,  0,  15, 4,  8,  6,  2,  10, 6,  15, 14, 9,  11, 3,  0,  8,  12, 2,
    13, 7,  1,  4,  10, 5,  10, 2,  8,  4,  7,  6,  1,  5,  15, 11, 9,  14, 3,  12, 13, 0};
CONST_ARR u32 KYV_BLAKE2S_IV[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                   0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

DEVICE_BIG void blake2s_block(u32* h, const u8* block, u64 counter, int last) {
  u32 m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = load_le32(block + 4 * i);
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = KYV_BLAKE2S_IV[i];
  }
  v[12] ^= (u32)counter;
  v[13] ^= (u32)(counter >> 32);
  if (last) {
    v[14] = ~v[14];
  }
  for (int round = 0; round < 10; ++round) {
    CONST_PTR const u8* s = KYV_BLAKE2_SIGMA + 16 * round;
    for (int i = 0; i < 8; ++i) {
      const int a = i < 4 ? i : i - 4;
      const int b = i < 4 ? 4 + i : 4 + (i - 3) % 4;
      const int c = i < 4 ? 8 + i : 8 + (i - 2) % 4;
      const int d = i < 4 ? 12 + i : 12 + (i - 1) % 4;
      v[a] = v[a] + v[b] + m[s[2 * i]];
      v[d] = ror32(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = ror32(v[b] ^ v[c], 12);
      v[a] = v[a] + v[b] + m[s[2 * i + 1]];
      v[d] = ror32(v[d] ^ v[a], 8);
      v[c] = v[c] + v[d];
      v[b] = ror32(v[b] ^ v[c], 7);
    }
  }
  for (int i = 0; i < 8; ++i) {
    h[i] ^= v[i] ^ v[i + 8];
  }
}

/* BLAKE2s-256, unkeyed, with an 8-byte personalisation; len > 0. */
DEVICE_BIG void blake2s(CONST_PTR const u8* person, const u8* msg, u32 len, u8* out) {
  u32 h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = KYV_BLAKE2S_IV[i];
  }
  h[0] ^= 0x01010000u ^ 32u;
  h[6] ^= (u32)person[0] | ((u32)person[1] << 8) | ((u32)person[2] << 16) | ((u32)person[3] << 24);
  h[7] ^= (u32)person[4] | ((u32)person[5] << 8) | ((u32)person[6] << 16) | ((u32)person[7] << 24);
  u32 off = 0;
  for (; len - off > 64; off += 64) {
    blake2s_block(h, msg + off, off + 64, 0);
  }
  u8 block[64];
  for (u32 i = 0; i < 64; ++i) {
    block[i] = off + i < len ? msg[off + i] : 0;
  }
  blake2s_block(h, block, len, 1);
  for (int i = 0; i < 32; ++i) {
    out[i] = (u8)(h[i / 4] >> (8 * (i % 4)));
  }
}

DEVICE_BIG void blake2b_block(u64* h, const u8* block, u64 counter, int last) {
  u64 m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = load_le64(block + 8 * i);
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = KYV_SHA512_IV[i];
  }
  v[12] ^= counter;
  if (last) {
    v[14] = ~v[14];
  }
  for (int round = 0; round < 12; ++round) {
    CONST_PTR const u8* s = KYV_BLAKE2_SIGMA + 16 * (round % 10);
    for (int i = 0; i < 8; ++i) {
      const int a = i < 4 ? i : i - 4;
      const int b = i < 4 ? 4 + i : 4 + (i - 3) % 4;
      const int c = i < 4 ? 8 + i : 8 + (i - 2) % 4;
      const int d = i < 4 ? 12 + i : 12 + (i - 1) % 4;
      v[a] = v[a] + v[b] + m[s[2 * i]];
      v[d] = ror64(v[d] ^ v[a], 32);
      v[c] = v[c] + v[d];
      v[b] = ror64(v[b] ^ v[c], 24);
      v[a] = v[a] + v[b] + m[s[2 * i + 1]];
      v[d] = ror64(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = ror64(v[b] ^ v[c], 63);
    }
  }
  for (int i = 0; i < 8; ++i) {
    h[i] ^= v[i] ^ v[i + 8];
  }
}

/* BLAKE2b-512, unkeyed, with a 16-byte personalisation; len > 0. */
DEVICE_BIG void blake2b(CONST_PTR const u8* person, const u8* msg, u32 len, u8* out) {
  u64 h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = KYV_SHA512_IV[i];
  }
  h[0] ^= 0x01010000UL ^ 64UL;
  u64 p0 = 0, p1 = 0;
  for (int i = 7; i >= 0; --i) {
    p0 = (p0 << 8) | person[i];
    p1 = (p1 << 8) | person[8 + i];
  }
  h[6] ^= p0;
  h[7] ^= p1;
  u32 off = 0;
  for (; len - off > 128; off += 128) {
    blake2b_block(h, msg + off, off + 128, 0);
  }
  u8 block[128];
  for (u32 i = 0; i < 128; ++i) {
    block[i] = off + i < len ? msg[off + i] : 0;
  }
  blake2b_block(h, block, len, 1);
  for (int i = 0; i < 64; ++i) {
    out[i] = (u8)(h[i / 8] >> (8 * (i % 8)));
  }
}

/* ============================================================================================
 * KYVMix of 64 bytes (folded flag 0) and KYVHash of an 80-byte header.
 * ========================================================================================== */

typedef struct {
  u64 m64[32];
  u128 m128[24]; /* entries 24 ... 47 at i - 24 */
  u256 m256[23]; /* entries 41 ... 63 at i - 41 */
} kyv_expansion;

DEVICE_FN u128 widen128(u64 x) {
  return mk128(x, 0);
}
DEVICE_FN u256 widen256(u128 x) {
  return mk256(x.v[0], x.v[1], 0, 0);
}

DEVICE_FN void kyv_expand(const u8* in, kyv_expansion* m) {
  u64* w = m->m64;
  for (int i = 0; i < 8; ++i) {
    w[i] = load_be64(in + 8 * i);
  }
  for (int i = 8; i < 32; ++i) {
    w[i] = gamma64(w[i - 8], w[i - 4]) + gamma64(w[i - 7], w[i - 3]) + gamma64(w[i - 6], w[i - 2]) +
           gamma64(w[i - 5], w[i - 1]);
  }
  for (int i = 24; i < 32; ++i) {
    m->m128[i - 24] = widen128(w[i]);
  }
  for (int i = 32; i < 48; ++i) {
    m->m128[i - 24] = add128(add128(beta128(m->m128[i - 8 - 24]), beta128(m->m128[i - 7 - 24])),
                             add128(beta128(m->m128[i - 4 - 24]), beta128(m->m128[i - 3 - 24])));
  }
  for (int i = 41; i < 48; ++i) {
    m->m256[i - 41] = widen256(m->m128[i - 24]);
  }
  for (int i = 48; i < 64; ++i) {
    m->m256[i - 41] = add256(add256(beta256(m->m256[i - 7 - 41]), beta256(m->m256[i - 6 - 41])),
                             add256(beta256(m->m256[i - 2 - 41]), beta256(m->m256[i - 1 - 41])));
  }
}

DEVICE_BIG void kyvmix_s1(GLOBAL const u64* tables, const kyv_expansion* m, u64* c) {
  GLOBAL const u64* pow64 = tables + KYV_TABLE_POW64;
  u64 c1 = c[0], c2 = c[1], c3 = c[2], c4 = c[3], c5 = c[4], c6 = c[5], c7 = c[6], c8 = c[7];
  for (int i = 0; i < 32; ++i) {
    u64 p1 = c1 ^ sig0_64(c2), p2 = c3 ^ sig1_64(c4);
    expfix64x2(&p1, &p2);
    const u64 d1 = p1 + ror64(c6, 7) + rol64(c5, 13);
    const u64 d2 = p2 + ch64(c5, c6, c7) + maj64(c1, c4, c8);
    const u64 d3 = c8 + Sig0_64(c7) + KYV_ROUND64[i];
    const u64 d4 = c5 + Sig1_64(c1) + d1 + m->m64[i] + powtab64(pow64, d3);
    const u64 n1 = gamma64(d1, d2) + (d3 ^ d4) + beta64(mulmod64(d2, d4, KYV_M64_C));
    const u64 n2 = c1 ^ d3;
    const u64 n4 = c3 + d4;
    const u64 n6 = c5 + sig1_64(d2 ^ d3);
    const u64 n7 = c6 + d1 + sig0_64(mulmod64(d1, d3, KYV_M64_C));
    const u64 n8 = c7;
    c8 = n8;
    c7 = n7;
    c6 = n6;
    c5 = c4;
    c4 = n4;
    c3 = c2;
    c2 = n2;
    c1 = n1;
  }
  c[0] = c1;
  c[1] = c2;
  c[2] = c3;
  c[3] = c4;
  c[4] = c5;
  c[5] = c6;
  c[6] = c7;
  c[7] = c8;
}

DEVICE_BIG void kyvmix_s2(GLOBAL const u64* tables, const kyv_expansion* m, const u64* c, u128* f) {
  GLOBAL const u64* pow128 = tables + KYV_TABLE_POW128;
  u128 f1 = mk128(c[4], c[0]), f2 = mk128(c[5], c[1]), f3 = mk128(c[6], c[2]),
       f4 = mk128(c[7], c[3]);
  for (int i = 0; i < 16; ++i) {
    u128 pa = xor128(f1, beta128(f3)), pb = xor128(f2, beta128(f4));
    expfix128x2(&pa, &pb);
    const u128 a = add128(add128(pa, sig0_128(xor128(f2, f4))), ch128(f2, f3, f4));
    const u128 b = add128(add128(pb, sig1_128(xor128(f1, f3))), maj128(f1, f2, f3));
    const u128 cc = add128(
        add128(add128(rol128(not128(f1), 29), ror128(not128(f2), 7)), add128(f3, not128(f4))),
        add128(m->m128[32 + i - 24], powtab128(pow128, f3)));
    const u128 d =
        add128(add128(rol128(not128(f3), 29), ror128(f4, 7)),
               add128(add128(f2, not128(f1)), mk128(KYV_ROUND128[2 * i], KYV_ROUND128[2 * i + 1])));
    const u128 n4 = add128(f3, a);
    const u128 n2 = add128(add128(f1, cc), beta128(d));
    const u128 n1 = add128(b, Sig0_128(xor128(xor128(a, cc), d)));
    f4 = n4;
    f3 = f2;
    f2 = n2;
    f1 = n1;
  }
  f[0] = f1;
  f[1] = f2;
  f[2] = f3;
  f[3] = f4;
}

DEVICE_BIG void kyvmix_s3(GLOBAL const u64* tables, const kyv_expansion* m, const u128* f,
                          u256* h) {
  GLOBAL const u64* curves = tables + KYV_TABLE_CURVE;
  u256 h1 = mk256(f[2].v[0], f[2].v[1], f[0].v[0], f[0].v[1]);
  u256 h2 = mk256(f[3].v[0], f[3].v[1], f[1].v[0], f[1].v[1]);
  for (int i = 0; i < 16; ++i) {
    u256 p1 = xor256(rol256(h1, 11), h2), p2 = xor256(h1, beta256(not256(h2)));
    expfix256x2(&p1, &p2);
    const u256 j1 = add256(p1, beta256(xor256(h1, h2)));
    const u256 j2 = add256(p2, gamma256(h1, h2));
    u256 q1 = j1, q2 = j2;
    expfix256x2(&q1, &q2);
    const u256 j3 = add256(add256(gamma256(j1, j2), q1), load256(KYV_ROUND256 + 4 * i));
    const u256 j4 = add256(add256(gamma256(j3, beta256(h2)), q2),
                           add256(m->m256[48 + i - 41], ch256(j1, j2, j3)));
    u256 k[4], pt[8];
    k[0] = h1;
    k[1] = h2;
    k[2] = j1;
    k[3] = j3;
    curve_mul4(curves, k, pt);
    const u256 j5 = pt[0], j6 = pt[1], j7 = pt[2], j8 = pt[3], j9 = pt[4], j10 = pt[5], j11 = pt[6],
               j12 = pt[7];
    const u256 n2 = add256(add256(add256(h1, gamma256(j1, j3)), add256(maj256(j2, j3, j4), j5)),
                           add256(add256(j8, ch256(j1, j6, j7)), add256(beta256(j10), j11)));
    const u256 n1 =
        add256(add256(add256(beta256(j2), gamma256(j3, j4)),
                      add256(Sig1_256(mulmod256(j1, j2, KYV_M256_C)), maj256(j7, j6, j5))),
               add256(Sig0_256(j9), j12));
    h1 = n1;
    h2 = n2;
  }
  h[0] = h1;
  h[1] = h2;
}

/* Expansion and stages 1 to 3: the two values stage 4 starts from. */
DEVICE_BIG void kyvmix_s123(GLOBAL const u64* tables, const u8* in, u256* h1, u256* h2) {
  kyv_expansion m;
  kyv_expand(in, &m);
  u64 c[8];
  for (int k = 0; k < 8; ++k) {
    c[k] = m.m64[k] ^ KYV_BASE[k];
  }
  KYV_PROF_MARK(1);
  kyvmix_s1(tables, &m, c);
  KYV_PROF_MARK(2);
  u128 f[4];
  kyvmix_s2(tables, &m, c, f);
  KYV_PROF_MARK(3);
  u256 h[2];
  kyvmix_s3(tables, &m, f, h);
  KYV_PROF_MARK(4);
  *h1 = h[0];
  *h2 = h[1];
}

/* One stage-4 step around its inversion: the table powers and k1, k2 ... */
DEVICE_FN void s4_pre(GLOBAL const u64* pow256, u256 u1, u256 u2, u256* k1, u256* k2) {
  u256 g1, g2;
  powtab256x2(pow256, &u1, &u2, &g1, &g2);
  *k1 = add256(g1, beta256(u2));
  *k2 = add256(add256(g2, gamma256(u1, u2)), ch256(*k1, u2, u1));
}
/* ... and the new values from k1, k2 and the inverse of k2. */
DEVICE_FN void s4_post(int i, u256 k1, u256 k2, u256 inv, u256* u1, u256* u2) {
  const u256 k3 = add256(add256(inv, beta256(*u1)),
                         beta256(xor256(xor256(*u2, k1), load256(KYV_FINAL + 4 * i))));
  const u256 n2 = add256(add256(xor256(k1, *u1), maj256(k1, k2, *u2)), beta256(k3));
  const u256 n1 = add256(beta256(k1), k2);
  *u1 = n1;
  *u2 = n2;
}

/* res = u1 + beta(u2), the limbs from the most significant down, each big-endian. */
DEVICE_FN void mix_out(u256 u1, u256 u2, u8* out) {
  const u256 r = add256(u1, beta256(u2));
  for (int limb = 0; limb < 4; ++limb) {
    store_be64(out + 8 * limb, r.v[3 - limb]);
  }
}

DEVICE_BIG void kyvmix512(GLOBAL const u64* tables, const u8* in, u8* out) {
  u256 u1, u2;
  kyvmix_s123(tables, in, &u1, &u2);
  GLOBAL const u64* pow256 = tables + KYV_TABLE_POW256;
  for (int i = 0; i < 64; ++i) {
    u256 k1, k2;
    s4_pre(pow256, u1, u2, &k1, &k2);
    const u256 inv = inv_f256(k2);
    s4_post(i, k1, k2, inv, &u1, &u2);
  }
  KYV_PROF_MARK(5);
  mix_out(u1, u2, out);
}

/* The parts of one hash: the six tagged digests of the header. */
typedef struct {
  u8 sha3_512[64];
  u8 sha3_384[48];
  u8 sha512[64];
  u8 ripemd160[20];
  u8 blake2s[32];
  u8 blake2b[64];
} kyv_parts;

/* Tag and suffix s into buf; returns the bytes written. */
DEVICE_FN u32 kyv_tag(u8* buf, int s) {
  for (u32 i = 0; i < KYV_DOMAIN_LEN; ++i) {
    buf[i] = KYV_DOMAIN[i];
  }
  const u32 n = KYV_SUFFIX_LEN[s];
  for (u32 i = 0; i < n; ++i) {
    buf[KYV_DOMAIN_LEN + i] = KYV_SUFFIX[KYV_SUFFIX_WIDTH * s + i];
  }
  return KYV_DOMAIN_LEN + n;
}

DEVICE_BIG void kyvhash_pre(const u8* header, kyv_parts* parts) {
  u8 msg[KYV_DOMAIN_LEN + KYV_SUFFIX_WIDTH + 80];
  for (int s = 0; s < 6; ++s) {
    const u32 t = kyv_tag(msg, s);
    for (u32 i = 0; i < 80; ++i) {
      msg[t + i] = header[i];
    }
    const u32 len = t + 80;
    switch (s) {
      case 0:
        sha3(msg, len, 64, parts->sha3_512);
        break;
      case 1:
        sha3(msg, len, 48, parts->sha3_384);
        break;
      case 2:
        sha512(msg, len, parts->sha512);
        break;
      case 3:
        ripemd160(msg, len, parts->ripemd160);
        break;
      case 4:
        blake2s(KYV_PERSON_S, msg, len, parts->blake2s);
        break;
      default:
        blake2b(KYV_PERSON_B, msg, len, parts->blake2b);
        break;
    }
  }
}

DEVICE_BIG void kyvhash_fin(const kyv_parts* parts, const u8* mix, u8* out) {
  u8 buf[KYV_DOMAIN_LEN + KYV_SUFFIX_WIDTH - 2 + 48 + 32 + 64 + 20 + 32 + 64];
  u32 n = kyv_tag(buf, 6);
  for (u32 i = 0; i < 48; ++i) {
    buf[n++] = parts->sha3_384[i];
  }
  for (u32 i = 0; i < 32; ++i) {
    buf[n++] = mix[i];
  }
  for (u32 i = 0; i < 64; ++i) {
    buf[n++] = parts->sha512[i];
  }
  for (u32 i = 0; i < 20; ++i) {
    buf[n++] = parts->ripemd160[i];
  }
  for (u32 i = 0; i < 32; ++i) {
    buf[n++] = parts->blake2s[i];
  }
  for (u32 i = 0; i < 64; ++i) {
    buf[n++] = parts->blake2b[i];
  }
  sha3(buf, n, 32, out);
}

DEVICE_BIG void kyvhash80(GLOBAL const u64* tables, const u8* header, u8* out) {
  KYV_PROF_BEGIN();
  kyv_parts parts;
  kyvhash_pre(header, &parts);
  KYV_PROF_MARK(0);
  u8 mix[32];
  kyvmix512(tables, parts.sha3_512, mix);
  kyvhash_fin(&parts, mix, out);
  KYV_PROF_MARK(6);
}

/* ============================================================================================
 * Entry points.
 * ========================================================================================== */

#if !defined(KYV_BUILD_ONLY)

/* One nonce a work item; hits[0] counts every hit, hits[1 ...] keeps the first max_hits. */
KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvhash_scan(GLOBAL const u64* tables, GLOBAL const u8* header76, u32 start_nonce,
                 u32 nonce_count, GLOBAL const u64* target, GLOBAL u32* hits, u32 max_hits) {
  const u32 gid = GLOBAL_ID();
  if (gid >= nonce_count) {
    return;
  }
  const u32 nonce = start_nonce + gid;
  u8 header[80];
  for (int i = 0; i < 76; ++i) {
    header[i] = header76[i];
  }
  for (int i = 0; i < 4; ++i) {
    header[76 + i] = (u8)(nonce >> (8 * i));
  }
  u8 hash[32];
  kyvhash80(tables, header, hash);
  int meets = 1;
  for (int i = 3; i >= 0; --i) {
    const u64 h = load_le64(hash + 8 * i);
    if (h != target[i]) {
      meets = h < target[i];
      break;
    }
  }
  if (meets) {
    const u32 idx = ATOMIC_INC_U32(&hits[0]);
    if (idx < max_hits) {
      hits[idx + 1] = nonce;
    }
  }
}

KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvhash_batch(GLOBAL const u64* tables, GLOBAL const u8* in, u32 count, GLOBAL u8* out) {
  const u32 gid = GLOBAL_ID();
  if (gid >= count) {
    return;
  }
  u8 header[80];
  for (int i = 0; i < 80; ++i) {
    header[i] = in[(u64)gid * 80 + i];
  }
  u8 hash[32];
  kyvhash80(tables, header, hash);
  for (int i = 0; i < 32; ++i) {
    out[(u64)gid * 32 + i] = hash[i];
  }
}

KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvmix_batch(GLOBAL const u64* tables, GLOBAL const u8* in, u32 count, GLOBAL u8* out) {
  const u32 gid = GLOBAL_ID();
  if (gid >= count) {
    return;
  }
  u8 data[64];
  for (int i = 0; i < 64; ++i) {
    data[i] = in[(u64)gid * 64 + i];
  }
  u8 mix[32];
  kyvmix512(tables, data, mix);
  for (int i = 0; i < 32; ++i) {
    out[(u64)gid * 32 + i] = mix[i];
  }
}

#endif /* !KYV_BUILD_ONLY */

#if defined(KYV_BUILD_ONLY) || defined(KYV_WITH_BUILDER)

/* Entries b * B (b = 1 ... count) of one row, stretches of whole runs a work item, one field
 * inversion a run. The counts are 64-bit, so no launch size overflows them. The equal-point
 * case of the addition occurs (work item 0 adds B to 1 * B), so the exact doubling stays. */
KERNEL_FN void kyvhash_build_row(GLOBAL u64* row, GLOBAL const u64* base, u32 count) {
  const u64 R = KYV_BUILD_RUN;
  const u64 runs = ((u64)count + R - 1) / R;
  const u64 threads = GLOBAL_SIZE();
  const u64 stretch = (runs + threads - 1) / threads * R;
  const u64 first = 1 + (u64)GLOBAL_ID() * stretch;
  if (stretch == 0 || first > count) {
    return;
  }
  const u64 last = (u64)count - first < stretch ? (u64)count : first + stretch - 1;
  const u256 bx = gload256(base), by = gload256(base + 4);

  jac p;
  p.x = mk256(0, 0, 0, 0);
  p.y = mk256(0, 0, 0, 0);
  p.z = mk256(1, 0, 0, 0);
  p.inf = 1;
  for (int bit = 31; bit >= 0; --bit) {
    if (!p.inf) {
      jac_double(&p);
    }
    if ((first >> bit) & 1) {
      jac_add_affine(&p, bx, by);
    }
  }

  for (u64 b0 = first;; b0 += R) {
    const u64 left = last - b0 + 1;
    const int n = (int)(left < R ? left : R);
    u256 xs[KYV_BUILD_RUN], ys[KYV_BUILD_RUN], zs[KYV_BUILD_RUN], acc[KYV_BUILD_RUN];
    for (int j = 0; j < n; ++j) {
      xs[j] = p.x;
      ys[j] = p.y;
      zs[j] = p.z;
      acc[j] = j == 0 ? p.z : fmul(acc[j - 1], p.z);
      if (b0 + (u64)j != last) {
        jac_add_affine(&p, bx, by);
      }
    }
    u256 inv = inv_secp(acc[n - 1]);
    for (int j = n - 1; j >= 0; --j) {
      const u256 zi = j > 0 ? fmul(inv, acc[j - 1]) : inv;
      if (j > 0) {
        inv = fmul(inv, zs[j]);
      }
      const u256 z2 = fsq(zi);
      const u256 x = fmul(xs[j], z2);
      const u256 y = fmul(ys[j], fmul(z2, zi));
      GLOBAL u64* e = row + 8 * (b0 - 1 + (u64)j);
      for (int w = 0; w < 4; ++w) {
        e[w] = x.v[w];
        e[4 + w] = y.v[w];
      }
    }
    if (last - b0 < R) {
      break;
    }
  }
}

#endif /* KYV_BUILD_ONLY || KYV_WITH_BUILDER */
