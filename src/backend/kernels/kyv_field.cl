/* ============================================================================================
 * The secp256k1 field: elements canonical at every step.
 * ========================================================================================== */

DEVICE_FN u256 fadd(u256 a, u256 b) {
#if defined(KYV_ASM_CHAINS) && !defined(KYV_SPLIT_PRODUCTS) && !defined(KYV_CARRY_ROWS)
  /* One carry chain for a + b, and C added to limb 0 (2^256 - p taken off) when it carried out.
   * A carry on out of limb 0, or r >= p without one (limbs 1 to 3 all ones and limb 0 at least
   * 2^64 - 2^33, as p's own), is rare: one test, the rest only then. */
  u256 r;
  u64 up = fadd4w_low_asm(a.v, b.v, r.v, KYV_SECP_C);
  if (KYV_UNLIKELY(((0UL - up) | (r.v[1] & r.v[2] & r.v[3] & (r.v[0] | 0x1ffffffffUL))) ==
                   ~(u64)0)) {
    for (int i = 1; i < 4; ++i) {
      r.v[i] += up;
      up = (up != 0 && r.v[i] == 0) ? 1UL : 0UL;
    }
    r = norm256(r, KYV_SECP_C);
  }
  return r;
#elif defined(KYV_ASM_CHAINS)
  /* The rows with the carry flag and the split form (their modules keep their registers so):
   * one carry chain for a + b, one for the test a + b + C, and the mask of either carry out
   * takes C off (adds 2^256 - p) without a branch. */
  u256 r;
  fadd4w_asm(a.v, b.v, r.v, KYV_SECP_C);
  return r;
#else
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
#endif
}
/* A difference a - b + p still below 0 (b at p or above, from a lazy product), taken modulo
 * 2^256, with p added once more: r - C modulo 2^256, which cannot borrow out again. Out of line:
 * inlined into every difference's rare end, it cost the sm_75 stage-3 code a spill. */
DEVICE_BIG u256 fsub_c(u256 r) {
  u64 k = KYV_SECP_C;
  for (int i = 0; i < 4; ++i) {
    const u64 w = r.v[i];
    r.v[i] = w - k;
    k = w < k ? 1UL : 0UL;
  }
  return r;
}
DEVICE_FN u256 fsub(u256 a, u256 b) {
#if defined(KYV_ASM_CHAINS) && !defined(KYV_SPLIT_PRODUCTS) && !defined(KYV_CARRY_ROWS)
  /* a - b, then C off limb 0 once more when that borrowed, without a branch: on its two words,
   * the borrow's mask picking C's halves (977 and 1), which ptxas spreads over both pipes where
   * the 64-bit mask of the generated form leaves it all to the ALU. The borrow on out of limb 0
   * is rare. b may be p or above (a lazy product), and where a - b + p is still below 0 the
   * borrow runs out of limb 3: p is added once more. */
  u256 r;
  const u64 mask = sub4w_asm(a.v, b.v, r.v);
  const u32 lo = (u32)r.v[0], hi = (u32)(r.v[0] >> 32);
  const u32 c0 = (u32)mask & (u32)KYV_SECP_C, c1 = (u32)mask & (u32)(KYV_SECP_C >> 32);
  const u32 b0 = lo < c0 ? 1u : 0u;
  r.v[0] = ((u64)(hi - c1 - b0) << 32) | (u32)(lo - c0);
  u64 borrow = hi < c1 + b0 ? 1UL : 0UL;
  if (KYV_UNLIKELY(borrow != 0)) {
    for (int i = 1; i < 4; ++i) {
      const u64 w = r.v[i];
      r.v[i] = w - (borrow & 1);
      borrow = (borrow != 0 && w == 0) ? 1UL : 0UL;
    }
    if (borrow != 0) {
      r = fsub_c(r);
    }
  }
  return r;
#elif defined(KYV_ASM_CHAINS)
  /* a - b, then C off once more when that borrowed (the borrow as a mask), without a branch. */
  u256 r;
  fsub4w_asm(a.v, b.v, r.v, KYV_SECP_C);
  return r;
#else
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
    /* b at p or above, and a - b + p still below 0: p once more. */
    if (d != 0) {
      return fsub_c(join256(s));
    }
  }
  return join256(s);
#endif
}
DEVICE_FN u256 fmul(u256 a, u256 b) {
  return mulmod256(a, b, KYV_SECP_C);
}
DEVICE_FN u256 fsq(u256 a) {
  return sqrmod256(a, KYV_SECP_C);
}
/* Below 2^256 but not always canonical: for a value that only feeds more products. */
DEVICE_FN u256 fmul_lazy(u256 a, u256 b) {
#if defined(KYV_SECP_LAZY)
  return mulmod256_secp_lazy(a, b);
#else
  return fmul(a, b);
#endif
}
DEVICE_FN u256 fsq_lazy(u256 a) {
#if defined(KYV_SECP_LAZY)
  return sqrmod256_secp_lazy(a);
#else
  return fsq(a);
#endif
}
