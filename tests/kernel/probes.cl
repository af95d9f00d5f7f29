/* Test-only entry point that reaches the kernel's internal functions, built after kyvhash.cl
 * on the OpenCL runtime and in the host C++ library, so both run the same probes.
 *
 * kyv_probe(tables, in, out, op, count): work item i < count reads the 32 words in[32 i ...]
 * and writes the 32 words out[32 i ...]; `op` picks the function (see the cases). A 256-bit
 * value is four words, least significant first. */
#define KYV_PROBE_WORDS 32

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
    case 3: { /* paired lazy products (a0..3 * a4..7, a9..12 * a13..16) mod 2^256 - C: the
                 lazy results, then their canonical forms */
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
                  the product with C; 32-bit words two a result word */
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
      for (int i = 0; i < 2 * n; ++i) {
        r[i / 2] |= (u64)t[i] << (32 * (i % 2));
        r[8 + i / 2] |= (u64)q[i] << (32 * (i % 2));
      }
      for (int i = 0; i < n; ++i) {
        r[16 + i / 2] |= (u64)f[i] << (32 * (i % 2));
      }
      r[20] = carry;
      break;
    }
    default:
      break;
  }
}
