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
#if defined(KYV_ASM_CHAINS) && !defined(KYV_SPLIT_PRODUCTS)
  /* r >= p is rare: the test alone is one carry chain, the subtraction (C added) runs only
   * then. */
  const u32 c0 = (u32)C, c1 = (u32)(C >> 32);
  if (n == 8) {
    if (over8_asm(r, c0, c1) != 0) {
      addc8_asm(r, c0, c1);
    }
  } else if (n == 4) {
    if (over4_asm(r, c0, c1) != 0) {
      addc4_asm(r, c0, c1);
    }
  } else if (over2_asm(r, c0, c1) != 0) {
    addc2_asm(r, c0, c1);
  }
#else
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
#endif
}
DEVICE_FN u256 norm256(u256 x, u64 C) {
  u32 w[8];
  split256(x, w);
  norm_w(w, 8, C);
  return join256(w);
}

/* mulmod64 (any operands, canonical result). */
DEVICE_FN u64 mulmod64(u64 a, u64 b, u64 C) {
  KYV_PRODUCT(2, 0);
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
  KYV_PRODUCT(4, 0);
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

#if defined(KYV_ASM_ARITH) && !defined(KYV_SPLIT_PRODUCTS) && !defined(KYV_CARRY_ROWS)
/* The plain-sum rows' inline assembly, which has the product by halves and the folds by C < 2^8
 * that carry out of word 0 (the other forms' folds carry out of word 1). */
#define KYV_ASM_ROWS 1
#endif

#if defined(KYV_ASM_ARITH)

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
DEVICE_FN u32 fold_small_w(const u32* t, u32* r, int n, u64 C) {
#if defined(KYV_ASM_ROWS)
  if (C < 256) {
    return n == 8   ? fold8_low_asm(t, r, (u32)C)
           : n == 4 ? fold4_low_asm(t, r, (u32)C)
                    : fold2_low_asm(t, r, (u32)C);
  }
#endif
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
  KYV_PRODUCT(n, 0);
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
  KYV_PRODUCT(n, 1);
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

/* The rare end of a lazy fold: the carry c stands for 2^64 more (2^32 after a fold by C < 2^8
 * of the rows' inline assembly). */
DEVICE_FN void fold_fix(u32* r, int n, u32 c, u64 C) {
#if defined(KYV_ASM_CHAINS)
#if defined(KYV_ASM_ROWS)
  const int low = C < 256;
#else
  const int low = 0;
#endif
  const u32 top = low      ? (n == 8   ? carry8_at1_asm(r, c)
                              : n == 4 ? carry4_at1_asm(r, c)
                                       : carry2_at1_asm(r, c))
                  : n == 8 ? carry8_asm(r, c)
                  : n == 4 ? carry4_asm(r, c)
                           : c;
  if (top != 0) {
    addc2_asm(r, (u32)C, (u32)(C >> 32));
  }
#else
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
#endif
}

/* Canonical reduction of 2n words modulo 2^(32n) - C, C < 2^16. */
DEVICE_FN void reduce_small_w(const u32* t, u32* r, int n, u64 C) {
#if defined(KYV_ASM_CHAINS) && !defined(KYV_SPLIT_PRODUCTS)
  /* The lazy fold, its rare carry added back, then the canonical test. */
  const u32 c = fold_small_w(t, r, n, C);
  if (c != 0) {
    fold_fix(r, n, c, C);
  }
  norm_w(r, n, C);
#else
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
#endif
}

#if defined(KYV_ASM_ROWS)
/* The secp256k1 fold stops at word 2, and products of the field may stay at p or above where
 * they only feed more products (the other builds keep every product canonical, and their
 * registers so). */
#define KYV_SECP_LAZY 1
#endif

#if defined(KYV_SECP_LAZY)
/* The rare end of the fold that stops at word 2: its carry taken on up through words 3 to 7,
 * and a carry out of word 7 added back as 2^256 = 2^32 + 977 modulo p (words 3 to 7 are 0
 * then, so that cannot carry out again). */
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
#endif

/* Canonical reduction of 16 words modulo the secp256k1 prime: hi * (2^32 + 977) is hi * 977
 * plus hi one word up. */
DEVICE_FN void reduce8_secp(const u32* t, u32* r) {
#if defined(KYV_SECP_LAZY)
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
#else
  /* The rows with the carry flag, the split form and the portable C run the fold on to word 7,
   * then the canonical test (their modules keep their registers so). */
#if defined(KYV_ASM_ARITH) && !defined(KYV_SPLIT_PRODUCTS)
  u64 up = secp8_asm(t, r);
#else
  u64 c = 0;
  for (int i = 0; i < 8; ++i) {
    u64 s = (u64)t[8 + i] * 977UL + t[i] + c;
    c = s >> 32;
    s = (s & 0xffffffffUL) + (i > 0 ? t[8 + i - 1] : (u32)0);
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
#endif
  if (up != 0) {
    KYV_RARE(3);
#if defined(KYV_ASM_CHAINS) && !defined(KYV_SPLIT_PRODUCTS)
    /* 2^256 = 2^32 + 977 modulo p: one carry chain (the split form's build, short of registers,
     * keeps the portable one). */
    addc8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32));
#else
    u64 v = (u64)r[0] + 977UL;
    r[0] = (u32)v;
    v = (u64)r[1] + 1UL + (v >> 32);
    r[1] = (u32)v;
    up = v >> 32;
    for (int i = 2; i < 8; ++i) {
      v = (u64)r[i] + up;
      r[i] = (u32)v;
      up = v >> 32;
    }
#endif
  }
#if defined(KYV_ASM_ARITH) && !defined(KYV_SPLIT_PRODUCTS)
  /* r >= p is rare: the test alone is one carry chain, the subtraction runs only then. */
  if (over8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32)) != 0) {
#if defined(KYV_ASM_CHAINS)
    addc8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32));
#else
    norm_w(r, 8, KYV_SECP_C);
#endif
  }
#else
  norm_w(r, 8, KYV_SECP_C);
#endif
#endif
}

#if defined(KYV_SECP_LAZY)
/* The same below 2^256 but not always below p: the canonical test left out. */
DEVICE_FN void reduce8_secp_lazy(const u32* t, u32* r) {
  const u32 up = secp8_asm(t, r);
  if (KYV_UNLIKELY(up != 0)) {
    KYV_RARE(3);
    secp_carry_up(r, up);
  }
}
#endif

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

#if defined(KYV_SECP_LAZY)
/* Products and squares modulo the secp256k1 prime below 2^256, any operands: for values that only
 * feed more products. */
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
#endif

/* The product on n limbs, the 8-limb one by halves where the build has it (the rows' inline
 * assembly): 48 multiplies instead of 64 for about 17 more additions, for the loops whose
 * multiply pipe has the more work. */
DEVICE_FN void mul_w_halves(const u32* a, const u32* b, u32* t, int n) {
#if defined(KYV_ASM_ROWS)
  if (n == 8) {
    KYV_PRODUCT(8, 0);
    mul8_halves_asm(a, b, t);
    return;
  }
#endif
  mul_w(a, b, t, n);
}

/* Two independent lazy chains in one block: both products (by halves when `halves`), both
 * folds, one shared rare fix. Inputs and outputs are n-word lazy values. */
DEVICE_FN void mul_x2(const u32* a, const u32* b, u32* ra, const u32* c, const u32* d, u32* rc,
                      int n, u64 C, int halves) {
  u32 t[16], u[16];
  if (halves) {
    mul_w_halves(a, b, t, n);
    mul_w_halves(c, d, u, n);
  } else {
    mul_w(a, b, t, n);
    mul_w(c, d, u, n);
  }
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
