/* ============================================================================================
 * Points of secp256k1 and their table sums.
 * ========================================================================================== */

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
  /* Every product but u2 skips the canonical test: each feeds only products and differences, and
   * a difference takes any two values below 2^256 (with a result below 2^256, canonical where its
   * first value is). u2 stays canonical, so h is, and its test for 0 holds; r is made canonical
   * before its own. So the point's coordinates may leave the sum at p or above: what takes them
   * (the next sum, the point doubling, the conversion to affine) multiplies them, subtracts them
   * or adds them to a canonical value first. */
  const u256 z1z1 = fsq_lazy(p->z);
  const u256 u2 = fmul(x2, z1z1);
  const u256 s2 = fmul_lazy(fmul_lazy(y2, p->z), z1z1);
  const u256 h = fsub(u2, p->x);
  u256 r = fsub(s2, p->y);
  if (is_zero256(h)) {
    KYV_RARE(6);
#if defined(KYV_SECP_LAZY)
    r = norm256(r, KYV_SECP_C);
#endif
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
  const u256 hh = fsq_lazy(h);
  const u256 hhh = fmul_lazy(h, hh);
  const u256 v = fmul_lazy(p->x, hh);
#if defined(KYV_SECP_LAZY)
  /* A difference has no test against p, so subtracting v twice costs less than 2 v as a sum
   * (the other builds keep their registers with the sum). */
  const u256 x3 = fsub(fsub(fsub(fsq_lazy(r), hhh), v), v);
#else
  const u256 x3 = fsub(fsub(fsq(r), hhh), fadd(v, v));
#endif
  const u256 y3 = fsub(fmul_lazy(r, fsub(v, x3)), fmul_lazy(p->y, hhh));
  p->z = fmul_lazy(p->z, h);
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
  return d & (((u64)1 << width) - 1);
}

/* The Jacobian table sum for k * P; k >= n is reduced once, and k = 0 (mod n) is invalid with
 * nothing added and Z = 1, so a batch inversion can include it. */
DEVICE_BIG void curve_sum(GLOBAL const u64* table, u256 k, jac* p, int* invalid) {
#if defined(KYV_ASM_CHAINS)
  {
    /* k >= n exactly when k - n does not borrow. */
    const u256 n = load256(KYV_SECP_N);
    u256 d;
    if (sub4w_asm(k.v, n.v, d.v) == 0) {
      k = d;
    }
  }
#else
  if (ge256(k, KYV_SECP_N)) {
    k = sub256c(k, KYV_SECP_N);
  }
#endif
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
