/* ============================================================================================
 * The portable form's products and carry chains, in plain C: the OpenCL kernels, the host build
 * of the tests, and a CUDA build with KYV_C_ARITH.
 * ========================================================================================== */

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

/* The carry comes out of word 1 (0 or 1). */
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
/* The carry c stands for 2^64 more. */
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
    /* b at p or above, and a - b + p still below 0: p once more. */
    if (d != 0) {
      return fsub_c(join256(s));
    }
  }
  return join256(s);
}

DEVICE_FN u256 reduce_n(u256 k) {
  if (ge256(k, KYV_SECP_N)) {
    k = sub256c(k, KYV_SECP_N);
  }
  return k;
}
