/* ============================================================================================
 * Fixed-width integers of 64-bit limbs, least significant first (u128, u256): their makers and
 * loads, the bitwise operations, rotations and shifts, the mixing functions built from them, and
 * comparison with and difference from a constant (modulo 2^256). Their sums are the
 * arithmetic's (kyv_arith.h).
 * ========================================================================================== */

/* The CUDA inline assembly: the carry chains of the additions and subtractions and
 * mul{2,4,8}_asm, mul8_halves_asm, sqr{2,4,8}_asm, fold{2,4,8}_asm, secp8_asm and over8_asm,
 * which the assembly forms of kyv_arith.h take; generated into the build folder by gen_asm.py,
 * which also writes its host model for the tests. */
#include "kyv_asm.h"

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
  return mk256(LOAD_RO(p), LOAD_RO(p + 1), LOAD_RO(p + 2), LOAD_RO(p + 3));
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
DEVICE_FN int is_zero256(u256 a) {
  return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0;
}

/* Rotations and shifts by a count fixed where they are called (the compiler folds the limb
 * moves): whole limbs by the count's multiple of 64, then bits by the rest. */
DEVICE_FN u64 ror64(u64 x, u32 n) {
  return kyv_ror64(x, n);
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
    r.v[i] = bit == 0 ? lo : kyv_fshr64(lo, hi, bit);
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
    const u64 lo = i + limb < 2 ? x.v[i + limb] : (u64)0;
    const u64 hi = i + limb + 1 < 2 ? x.v[i + limb + 1] : (u64)0;
    r.v[i] = bit == 0 ? lo : kyv_fshr64(lo, hi, bit);
  }
  return r;
}
DEVICE_FN u256 ror256(u256 x, u32 n) {
  const u32 limb = n / 64, bit = n % 64;
  u256 r;
  for (u32 i = 0; i < 4; ++i) {
    const u64 lo = x.v[(i + limb) % 4];
    const u64 hi = x.v[(i + limb + 1) % 4];
    r.v[i] = bit == 0 ? lo : kyv_fshr64(lo, hi, bit);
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
    const u64 lo = i + limb < 4 ? x.v[i + limb] : (u64)0;
    const u64 hi = i + limb + 1 < 4 ? x.v[i + limb + 1] : (u64)0;
    r.v[i] = bit == 0 ? lo : kyv_fshr64(lo, hi, bit);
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

/* Comparison with and difference from a constant of the text (the group order). */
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
