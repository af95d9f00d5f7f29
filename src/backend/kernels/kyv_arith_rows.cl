/* ============================================================================================
 * The plain-sum rows' form (the hash modules): the product by halves, the folds by C < 2^8
 * whose carry comes out of word 0, and secp256k1 products that may stay at p or above where
 * they only feed more products (the other forms keep every product canonical, and their
 * registers so).
 * ========================================================================================== */

#define KYV_FIELD_LAZY 1

DEVICE_FN void mul_w_halves(const u32* a, const u32* b, u32* t, int n) {
  if (n == 8) {
    KYV_PRODUCT(8, 0);
    mul8_halves_asm(a, b, t);
    return;
  }
  mul_w(a, b, t, n);
}

DEVICE_FN u32 fold_small_w(const u32* t, u32* r, int n, u64 C) {
  if (C < 256) {
    return n == 8   ? fold8_low_asm(t, r, (u32)C)
           : n == 4 ? fold4_low_asm(t, r, (u32)C)
                    : fold2_low_asm(t, r, (u32)C);
  }
  return fold_word1_w(t, r, n, C);
}
DEVICE_FN void fold_fix(u32* r, int n, u32 c, u64 C) {
  fold_fix_chain(r, n, c, C, C < 256);
}

/* The rare end of the secp256k1 fold, which stops at word 2: its carry taken on up through
 * words 3 to 7, and a carry out of word 7 added back as 2^256 = 2^32 + 977 modulo p (words 3 to
 * 7 are 0 then, so that cannot carry out again). */
DEVICE_FN void secp_carry_up(u32* r, u32 up) {
  u64 s = up;
  for (int i = 3; i < 8; ++i) {
    s += r[i];
    r[i] = (u32)s;
    s >>= 32;
  }
  if (s != 0) {
    addc8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32));
  }
}
DEVICE_FN void reduce8_secp(const u32* t, u32* r) {
  /* The fold stops at word 2 with its carry out. A carry to take on up, or r >= p, needs that
   * carry or words 2 to 7 all ones (p's own words there): one test, the rest only then. */
  const u32 up = secp8_asm(t, r);
  /* up is 0 or 1: 0 - up is all ones exactly when it is set, so one test without a branch. */
  if (KYV_UNLIKELY(((0u - up) | (r[2] & r[3] & r[4] & r[5] & r[6] & r[7])) == 0xffffffffu)) {
    KYV_RARE(3);
    secp_carry_up(r, up);
    if (over8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32)) != 0) {
      addc8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32));
    }
  }
}
/* The same with the canonical test left out. */
DEVICE_FN void reduce8_secp_lazy(const u32* t, u32* r) {
  const u32 up = secp8_asm(t, r);
  if (KYV_UNLIKELY(up != 0)) {
    KYV_RARE(3);
    secp_carry_up(r, up);
  }
}
/* Products and squares modulo the secp256k1 prime below 2^256, any operands. */
DEVICE_FN u256 mulmod256_secp_lazy(u256 a, u256 b) {
  u32 x[8], y[8], t[16], r[8];
  split256(a, x);
  split256(b, y);
  mul_w(x, y, t, 8);
  reduce8_secp_lazy(t, r);
  return join256(r);
}
DEVICE_FN u256 sqrmod256_secp_lazy(u256 a) {
  u32 x[8], t[16], r[8];
  split256(a, x);
  sqr_w(x, t, 8);
  reduce8_secp_lazy(t, r);
  return join256(r);
}
DEVICE_FN u256 fmul_lazy(u256 a, u256 b) {
  return mulmod256_secp_lazy(a, b);
}
DEVICE_FN u256 fsq_lazy(u256 a) {
  return sqrmod256_secp_lazy(a);
}

DEVICE_FN u256 fadd(u256 a, u256 b) {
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
}
DEVICE_FN u256 fsub(u256 a, u256 b) {
  /* a - b, then C off limb 0 once more when that borrowed (the borrow's mask picking C),
   * without a branch: a 64-bit difference and compare, which ptxas does on the ALU. On limb 0's
   * two words apart, the borrow between them took a choice and a move on the multiply pipe, the
   * busier one. The borrow on out of limb 0 is rare. b may be p or above (a lazy product), and
   * where a - b + p is still below 0 the borrow runs out of limb 3: p is added once more. */
  u256 r;
  const u64 mask = sub4w_asm(a.v, b.v, r.v);
  const u64 c = mask & KYV_SECP_C;
  u64 borrow = r.v[0] < c ? 1UL : 0UL;
  r.v[0] -= c;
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
}
