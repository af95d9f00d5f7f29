/* Test-only entry point that reaches the kernel's internal functions, built after kyvhash.cl
 * on the OpenCL runtime and in the host C++ library, so both run the same probes.
 *
 * kyv_probe(tables, in, out, op, count): work item i < count reads the 32 words in[32 i ...]
 * and writes the 32 words out[32 i ...]; `op` picks the function (see the cases). A 256-bit
 * value is four words, least significant first. */
#define KYV_PROBE_WORDS 32

/* ============================================================================================
 * Reference forms the probes compare the kernel's own against: powers by a sliding window over
 * a run-time exponent, and Fermat inversions (the slower chains safegcd was measured against).
 * ========================================================================================== */

DEVICE_FN u256 sqrn256(u256 a, int n, u64 C) {
  for (int i = 0; i < n; ++i) {
    a = sqrmod256(a, C);
  }
  return a;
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
    const u32 v = (u32)((e >> j) & (((u64)1 << (i - j + 1)) - 1));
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

DEVICE_FN u256 probe_u256(GLOBAL const u64* p) {
  return mk256(p[0], p[1], p[2], p[3]);
}
DEVICE_FN void probe_put(GLOBAL u64* p, u256 a) {
  for (int i = 0; i < 4; ++i) {
    p[i] = a.v[i];
  }
}

KERNEL_FN void kyv_probe(GLOBAL const u64* tables, GLOBAL const u64* in, GLOBAL u64* out, u32 op,
                         u32 count) {
  const u32 gid = GLOBAL_ID();
  if (gid >= count) {
    return;
  }
  GLOBAL const u64* a = in + (u64)gid * KYV_PROBE_WORDS;
  GLOBAL u64* r = out + (u64)gid * KYV_PROBE_WORDS;
  for (int i = 0; i < KYV_PROBE_WORDS; ++i) {
    r[i] = 0;
  }
  const u64 C = a[8];
  switch (op) {
    case 0: /* mulmod64(a0, a1, C) */
      r[0] = mulmod64(a[0], a[1], C);
      break;
    case 1: { /* mulmod128(a0..1, a2..3, C), norm128(a0..1, C) */
      const u128 x = mulmod128(mk128(a[0], a[1]), mk128(a[2], a[3]), C);
      r[0] = x.v[0];
      r[1] = x.v[1];
      const u128 y = norm128(mk128(a[0], a[1]), C);
      r[2] = y.v[0];
      r[3] = y.v[1];
      r[4] = norm64(a[0], C);
      break;
    }
    case 2: /* mulmod256, sqrmod256, norm256 of a0..3, a4..7 with C */
      probe_put(r, mulmod256(probe_u256(a), probe_u256(a + 4), C));
      probe_put(r + 4, sqrmod256(probe_u256(a), C));
      probe_put(r + 8, norm256(probe_u256(a), C));
      break;
    case 3: { /* paired lazy products (a0..3 * a4..7, a9..12 * a13..16) mod 2^256 - C, by
                 halves where the build has them: the lazy results, then their canonical
                 forms */
      u32 x[8], y[8], z[8], w[8], p[8], q[8];
      split256(probe_u256(a), x);
      split256(probe_u256(a + 4), y);
      split256(probe_u256(a + 9), z);
      split256(probe_u256(a + 13), w);
      mul_x2(x, y, p, z, w, q, 8, C);
      probe_put(r, join256(p));
      probe_put(r + 4, join256(q));
      norm_w(p, 8, C);
      norm_w(q, 8, C);
      probe_put(r + 8, join256(p));
      probe_put(r + 12, join256(q));
      /* and the paired squares of the same first operands */
      split256(probe_u256(a), x);
      split256(probe_u256(a + 9), z);
      sqr_x2(x, z, 8, C);
      norm_w(x, 8, C);
      norm_w(z, 8, C);
      probe_put(r + 16, join256(x));
      probe_put(r + 20, join256(z));
      break;
    }
    case 4: { /* fixed-exponent powers: paired and single, 64, 128 and 256 bits */
      u64 p = a[0], q = a[1];
      expfix64x2(&p, &q);
      r[0] = p;
      r[1] = q;
      r[2] = expfix64(a[0]);
      r[3] = expfix64(a[1]);
      u128 s = mk128(a[0], a[1]), t = mk128(a[2], a[3]);
      expfix128x2(&s, &t);
      r[4] = s.v[0];
      r[5] = s.v[1];
      r[6] = t.v[0];
      r[7] = t.v[1];
      const u128 s1 = expfix128(mk128(a[0], a[1])), t1 = expfix128(mk128(a[2], a[3]));
      r[8] = s1.v[0];
      r[9] = s1.v[1];
      r[10] = t1.v[0];
      r[11] = t1.v[1];
      u256 e = probe_u256(a), f = probe_u256(a + 4);
      expfix256x2(&e, &f);
      probe_put(r + 12, e);
      probe_put(r + 16, f);
      probe_put(r + 20, expfix256(probe_u256(a)));
      probe_put(r + 24, expfix256(probe_u256(a + 4)));
      break;
    }
    case 5: { /* table powers */
      r[0] = powtab64(tables + KYV_TABLE_POW64, a[0]);
      const u128 p = powtab128(tables + KYV_TABLE_POW128, mk128(a[1], a[2]));
      r[1] = p.v[0];
      r[2] = p.v[1];
      const u256 e = probe_u256(a + 4), f = probe_u256(a + 12);
      u256 ge, gf;
      powtab256x2(tables + KYV_TABLE_POW256, &e, &f, &ge, &gf);
      probe_put(r + 4, ge);
      probe_put(r + 8, gf);
      probe_put(r + 12, powtab256(tables + KYV_TABLE_POW256, e));
      probe_put(r + 16, powtab256(tables + KYV_TABLE_POW256, f));
      /* the top twelve digits (or all of them) of e */
      const int start = KYV_POW256_ROWS > 12 ? KYV_POW256_ROWS - 12 : 0;
      for (int i = start; i < KYV_POW256_ROWS; ++i) {
        r[20 + i - start] = pow_digit(&e, i);
      }
      break;
    }
    case 6: { /* inversions: safegcd with and without the early stop, Fermat */
      const u256 x = probe_u256(a);
      probe_put(r, inv_secp(x));
      probe_put(r + 4,
                modinv256(x, KYV_MODINV_SECP_M0, KYV_MODINV_SECP_M1, KYV_MODINV_SECP_INV30, 0));
      probe_put(r + 8, inv_secp_fermat(x));
      probe_put(r + 12, inv_f256(x));
      probe_put(r + 16, modinv256(norm256(x, KYV_F256_C), KYV_MODINV_F256_M0, KYV_MODINV_F256_M1,
                                  KYV_MODINV_F256_INV30, 0));
      probe_put(r + 20, inv_f256_fermat(x));
      break;
    }
    case 7: { /* curve_mul4 of the scalars a0..15 */
      u256 k[4], pt[8];
      for (int c = 0; c < 4; ++c) {
        k[c] = probe_u256(a + 4 * c);
      }
      curve_mul4(tables + KYV_TABLE_CURVE, k, pt);
      for (int i = 0; i < 8; ++i) {
        probe_put(r + 4 * i, pt[i]);
      }
      break;
    }
    case 8: { /* curve_mul of the scalar a0..3 on curve a16 */
      u256 x, y;
      curve_mul(tables + KYV_TABLE_CURVE + a[16] * KYV_CURVE_POINTS * 8, probe_u256(a), &x, &y);
      probe_put(r, x);
      probe_put(r + 4, y);
      break;
    }
    case 9: { /* affine a0..7 + affine a9..16 through jac_add_affine: x, y, infinity flag */
      jac p;
      p.inf = 1;
      p.x = mk256(0, 0, 0, 0);
      p.y = mk256(0, 0, 0, 0);
      p.z = mk256(1, 0, 0, 0);
      jac_add_affine(&p, probe_u256(a), probe_u256(a + 4));
      jac_add_affine(&p, probe_u256(a + 9), probe_u256(a + 13));
      r[8] = (u64)p.inf;
      if (!p.inf) {
        u256 x, y;
        jac_to_affine(&p, inv_secp(p.z), 0, &x, &y);
        probe_put(r, x);
        probe_put(r + 4, y);
      }
      break;
    }
    case 14: { /* one pair of a level of affine sums, its denominator inverted alone: a0..7 +
                  a9..16, each a point where a8 (a17) is not 0; x, y and whether one results */
      apt p, q, s;
      p.x = probe_u256(a);
      p.y = probe_u256(a + 4);
      q.x = probe_u256(a + 9);
      q.y = probe_u256(a + 13);
      const int pp = a[8] != 0, pq = a[17] != 0;
      u256 den;
      const int rare = pair_den(p, pp, q, pq, &den);
      if (rare) {
        pair_join_rare(p, pp, q, pq, &den);
      }
      u256 acc = inv_secp(den);
      s.x = mk256(0, 0, 0, 0);
      s.y = mk256(0, 0, 0, 0);
      r[8] = (u64)pair_sum(p, pp, q, pq, rare, &acc, 0, &s);
      probe_put(r, s.x);
      probe_put(r + 4, s.y);
      break;
    }
    case 10: { /* fadd, fsub, fmul, fsq of a0..3, a4..7 */
      probe_put(r, fadd(probe_u256(a), probe_u256(a + 4)));
      probe_put(r + 4, fsub(probe_u256(a), probe_u256(a + 4)));
      probe_put(r + 8, fmul(probe_u256(a), probe_u256(a + 4)));
      probe_put(r + 12, fsq(probe_u256(a)));
      break;
    }
    case 11: { /* mix_out of u1 = a0..3, u2 = a4..7: 32 bytes into r0..3 */
      u8 o[32];
      mix_out(probe_u256(a), probe_u256(a + 4), o);
      for (int i = 0; i < 32; ++i) {
        r[i / 8] |= (u64)o[i] << (8 * (i % 8));
      }
      break;
    }
    case 12: { /* the low level on n = a9 limbs of a0..3, a4..7: mul_w, sqr_w, fold_small_w of
                  the product with C, its rare carry taken on up (fold_fix: the builds' folds
                  carry out of different words), and norm_w of a0..3's n words (r24..27); 32-bit
                  words two a result word */
      const int n = (int)a[9];
      u32 x[8], y[8], t[16], q[16], f[8];
      for (int i = 0; i < 8; ++i) {
        f[i] = 0;
      }
      split256(probe_u256(a), x);
      split256(probe_u256(a + 4), y);
      mul_w(x, y, t, n);
      sqr_w(x, q, n);
      const u32 carry = fold_small_w(t, f, n, C);
      if (carry != 0) {
        fold_fix(f, n, carry, C);
      }
      for (int i = 0; i < 2 * n; ++i) {
        r[i / 2] |= (u64)t[i] << (32 * (i % 2));
        r[8 + i / 2] |= (u64)q[i] << (32 * (i % 2));
      }
      for (int i = 0; i < n; ++i) {
        r[16 + i / 2] |= (u64)f[i] << (32 * (i % 2));
      }
      norm_w(x, n, C);
      for (int i = 0; i < n; ++i) {
        r[24 + i / 2] |= (u64)x[i] << (32 * (i % 2));
      }
      break;
    }
    case 13: { /* add128 of a0..1, a4..5; add256 of a0..3, a4..7; the scalar a0..3 reduced below
                  the group order once, as the curve sums take it */
      const u128 x = add128(mk128(a[0], a[1]), mk128(a[4], a[5]));
      r[0] = x.v[0];
      r[1] = x.v[1];
      probe_put(r + 4, add256(probe_u256(a), probe_u256(a + 4)));
      u256 k = probe_u256(a);
      if (ge256(k, KYV_SECP_N)) {
        k = sub256c(k, KYV_SECP_N);
      }
      probe_put(r + 8, k);
      break;
    }
    default:
      break;
  }
}
