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
DEVICE_FN u256 norm256(u256 x, u64 C) {
  u32 w[8];
  split256(x, w);
  norm_w(w, 8, C);
  return join256(w);
}

/* Canonical reduction of 2n words modulo 2^(32n) - C, C < 2^16: the lazy fold, its rare carry
 * added back, then the canonical test. */
DEVICE_FN void reduce_small_w(const u32* t, u32* r, int n, u64 C) {
  const u32 c = fold_small_w(t, r, n, C);
  if (c != 0) {
    KYV_RARE(2);
    fold_fix(r, n, c, C);
  }
  norm_w(r, n, C);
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

/* Two independent lazy chains in one block: both products (by halves where the form has them:
 * the powers' products are where the multiply pipe has the more work), both folds, one shared
 * rare fix. Inputs and outputs are n-word lazy values. */
DEVICE_FN void mul_x2(const u32* a, const u32* b, u32* ra, const u32* c, const u32* d, u32* rc,
                      int n, u64 C) {
  u32 t[16], u[16];
  mul_w_halves(a, b, t, n);
  mul_w_halves(c, d, u, n);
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
