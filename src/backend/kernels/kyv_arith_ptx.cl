/* ============================================================================================
 * The inline-assembly forms' products and carry chains (kyv_asm.h), shared by the plain-sum
 * rows, the rows with the carry flag and the split products: each of them has the routines
 * under the same names.
 * ========================================================================================== */

DEVICE_FN u128 add128(u128 a, u128 b) {
  u128 r;
  add2w_asm(a.v, b.v, r.v);
  return r;
}
DEVICE_FN u256 add256(u256 a, u256 b) {
  u256 r;
  add4w_asm(a.v, b.v, r.v);
  return r;
}

DEVICE_FN void mul_w(const u32* a, const u32* b, u32* t, int n) {
  KYV_PRODUCT(n, 0);
  if (n == 8) {
    mul8_asm(a, b, t);
  } else if (n == 4) {
    mul4_asm(a, b, t);
  } else {
    mul2_asm(a, b, t);
  }
}
DEVICE_FN void sqr_w(const u32* a, u32* t, int n) {
  KYV_PRODUCT(n, 1);
  if (n == 8) {
    sqr8_asm(a, t);
  } else if (n == 4) {
    sqr4_asm(a, t);
  } else {
    sqr2_asm(a, t);
  }
}

/* The fold whose carry comes out of word 1, for any C < 2^16. */
DEVICE_FN u32 fold_word1_w(const u32* t, u32* r, int n, u64 C) {
  if (n == 8) {
    return fold8_asm(t, r, (u32)C);
  }
  if (n == 4) {
    return fold4_asm(t, r, (u32)C);
  }
  return fold2_asm(t, r, (u32)C);
}
/* The rare end of a lazy fold: the carry c stands for 2^64 more, or for 2^32 more after a fold
 * whose carry comes out of word 0 (`low`). */
DEVICE_FN void fold_fix_chain(u32* r, int n, u32 c, u64 C, int low) {
  const u32 top = low      ? (n == 8   ? carry8_at1_asm(r, c)
                              : n == 4 ? carry4_at1_asm(r, c)
                                       : carry2_at1_asm(r, c))
                  : n == 8 ? carry8_asm(r, c)
                  : n == 4 ? carry4_asm(r, c)
                           : c;
  if (top != 0) {
    addc2_asm(r, (u32)C, (u32)(C >> 32));
  }
}

DEVICE_FN u256 reduce_n(u256 k) {
  /* k >= n exactly when k - n does not borrow. */
  const u256 n = load256(KYV_SECP_N);
  u256 d;
  if (sub4w_asm(k.v, n.v, d.v) == 0) {
    k = d;
  }
  return k;
}
