/* ============================================================================================
 * Inversion: safegcd with signed 30-bit limbs (Bernstein-Yang divsteps, libsecp256k1's modinv32
 * form), with the modulus limbs M0, M1 and 2^16 as constants of the inlined code.
 * ========================================================================================== */

typedef struct {
  i32 v[9];
} s30;

DEVICE_FN s30 to_s30(u256 a) {
  s30 r;
  for (int i = 0; i < 9; ++i) {
    const int pos = 30 * i, limb = pos / 64, bit = pos % 64;
    u64 w = a.v[limb] >> bit;
    if (bit > 34 && limb < 3) {
      w |= a.v[limb + 1] << (64 - bit);
    }
    r.v[i] = (i32)(w & (i < 8 ? 0x3fffffffUL : 0xffffUL));
  }
  return r;
}
DEVICE_FN u256 from_s30(s30 a) {
  u256 r = mk256(0, 0, 0, 0);
  for (int i = 0; i < 9; ++i) {
    const int pos = 30 * i, limb = pos / 64, bit = pos % 64;
    const u64 w = (u64)(u32)a.v[i];
    r.v[limb] |= w << bit;
    if (bit > 34 && limb < 3) {
      r.v[limb + 1] |= w >> (64 - bit);
    }
  }
  return r;
}
DEVICE_FN i32 mod_limb(int i, i32 m0, i32 m1) {
  return i == 0 ? m0 : (i == 1 ? m1 : (i == 8 ? (i32)65536 : (i32)0));
}

/* Two forms of the divsteps, each a function of its own name: with each row of the matrix
 * packed in one word (divsteps30_packed) where the build's form keeps its registers so
 * (KYV_DIVSTEPS_PACKED, 1 or 0, kyvhash.cl), else with the rows apart (divsteps30_apart): the
 * carry-row and split-product forms. The rows apart select by masks where the build asks for
 * KYV_DIVSTEPS_MASKS, else by multiplies. */
#if defined(KYV_DIVSTEPS_MASKS)
#define KYV_DIVSTEPS_BY_MASKS 1
#else
#define KYV_DIVSTEPS_BY_MASKS 0
#endif

/* 30 divsteps on the bottom limbs; the matrix (u, v, q, r) is scaled by 2^30. */
DEVICE_FN i32 divsteps30_apart(i32 zeta, u32 f0, u32 g0, i32* t) {
  u32 u = 1, v = 0, q = 0, r = 1;
  u32 f = f0, g = g0;
  for (int i = 0; i < 30; ++i) {
    /* c1: zeta < 0; c2: g odd (each all ones or 0). */
    u32 c1 = (u32)(zeta >> 31);
    const u32 c2 = 0u - (g & 1u);
    if (KYV_DIVSTEPS_BY_MASKS) {
      const u32 x = (f ^ c1) - c1, y = (u ^ c1) - c1, z = (v ^ c1) - c1;
      g += x & c2;
      q += y & c2;
      r += z & c2;
      c1 &= c2;
      zeta = (i32)(((u32)zeta ^ c1) - 1u);
      f += g & c1;
      u += q & c1;
      v += r & c1;
    } else {
      const u32 m = c2 & (c1 | 1u);
      g += f * m;
      q += u * m;
      r += v * m;
      const u32 s = c1 & c2;
      zeta = (i32)(((u32)zeta ^ s) - 1u);
      const u32 w = s & 1u;
      f += g * w;
      u += q * w;
      v += r * w;
    }
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t[0] = (i32)u;
  t[1] = (i32)v;
  t[2] = (i32)q;
  t[3] = (i32)r;
  return zeta;
}

/* g's bit k moved to the top, a shift on the ALU: the multiply pipe is the busier. */
DEVICE_FN u32 bit_to_top(u32 g, int k) {
  return g << (31 - k);
}
/* 15 divsteps with each row of the matrix packed in one word, u + 2^16 v and q + 2^16 r, so that
 * one multiply-add updates both entries of a row (the arithmetic is modulo 2^32, so the fields
 * may borrow from each other on the way). After 15 steps q and r lie in [-2^14, 2^15), and u and
 * v before their last doubling in [-2^13, 2^14] (every sequence of steps checked), so the fields
 * hold them as signed 16-bit values; the last doubling is done unpacked. f and g come and go
 * scaled by 2^base and stay so: f doubles where g would halve, and g's low bit is read at bit
 * base + i (all the steps need of f and g are their low bits, modulo 2^32 either way).
 * f and the row (u, v) are kept negated (nf = -f, nuv = -(u + 2^16 v)): the swap's f += g and
 * (u, v) += (q, r) then take the swap's mask s (0 or -1) as the multiplier itself, with no 0/1
 * copy of it, and the other row's update takes -m, one logic operation as m is. */
DEVICE_FN i32 divsteps15(i32 zeta, u32* nfp, u32* gp, int base, i32* t) {
  u32 nuv = ~(u32)0, qr = 1u << 16;
  u32 nf = *nfp, g = *gp;
  KYV_UNROLL
  for (int i = 0; i < 15; ++i) {
    const u32 c1 = (u32)(zeta >> 31);
    const u32 c2 = (u32)((i32)bit_to_top(g, base + i) >> 31);
    const u32 nm = c2 & (~c1 | 1u);
    g += nf * nm;
    qr += nuv * nm;
    const u32 s = c1 & c2;
    zeta = (i32)(((u32)zeta ^ s) - 1u);
    nf += g * s;
    nuv += qr * s;
    nf <<= 1;
    if (i < 14) {
      nuv <<= 1;
    }
  }
  *nfp = nf;
  *gp = g;
  const i32 nu = ((i32)(nuv << 16)) >> 16, q = ((i32)(qr << 16)) >> 16;
  t[0] = nu * -2;
  t[1] = ((i32)(nuv - (u32)nu) >> 16) * -2;
  t[2] = q;
  t[3] = (i32)(qr - (u32)q) >> 16;
  return zeta;
}

/* 30 divsteps on the bottom limbs as two runs of 15 and the product of their matrices (each
 * scaled by 2^15); the matrix (u, v, q, r) is scaled by 2^30. */
DEVICE_FN i32 divsteps30_packed(i32 zeta, u32 f0, u32 g0, i32* t) {
  u32 nf = 0u - f0, g = g0;
  i32 a[4], b[4];
  zeta = divsteps15(zeta, &nf, &g, 0, a);
  zeta = divsteps15(zeta, &nf, &g, 15, b);
  t[0] = b[0] * a[0] + b[1] * a[2];
  t[1] = b[0] * a[1] + b[1] * a[3];
  t[2] = b[2] * a[0] + b[3] * a[2];
  t[3] = b[2] * a[1] + b[3] * a[3];
  return zeta;
}

/* 30 divsteps in the build's form. */
DEVICE_FN i32 divsteps30(i32 zeta, u32 f0, u32 g0, i32* t) {
  if (KYV_DIVSTEPS_PACKED) {
    return divsteps30_packed(zeta, f0, g0, t);
  }
  return divsteps30_apart(zeta, f0, g0, t);
}

/* The limb products are wide multiply-adds into the running carries (MAD_WIDE_ADD_S32: on CUDA
 * one IMAD.WIDE with the 64-bit carry as its addend). */
DEVICE_FN void update_de(s30* d, s30* e, const i32* t, i32 m0, i32 m1, u32 inv30) {
  const i32 u = t[0], v = t[1], q = t[2], r = t[3];
  const i32 sd = d->v[8] >> 31, se = e->v[8] >> 31;
  i32 md = (u & sd) + (v & se);
  i32 me = (q & sd) + (r & se);
  i64 cd = MAD_WIDE_ADD_S32(v, e->v[0], MAD_WIDE_ADD_S32(u, d->v[0], 0));
  i64 ce = MAD_WIDE_ADD_S32(r, e->v[0], MAD_WIDE_ADD_S32(q, d->v[0], 0));
  md -= (i32)((inv30 * (u32)cd + (u32)md) & 0x3fffffffu);
  me -= (i32)((inv30 * (u32)ce + (u32)me) & 0x3fffffffu);
  cd = MAD_WIDE_ADD_S32(m0, md, cd);
  ce = MAD_WIDE_ADD_S32(m0, me, ce);
  cd >>= 30;
  ce >>= 30;
  KYV_UNROLL
  for (int i = 1; i < 9; ++i) {
    cd = MAD_WIDE_ADD_S32(v, e->v[i], MAD_WIDE_ADD_S32(u, d->v[i], cd));
    ce = MAD_WIDE_ADD_S32(r, e->v[i], MAD_WIDE_ADD_S32(q, d->v[i], ce));
    const i32 mi = mod_limb(i, m0, m1);
    if (mi != 0) {
      cd = MAD_WIDE_ADD_S32(mi, md, cd);
      ce = MAD_WIDE_ADD_S32(mi, me, ce);
    }
    d->v[i - 1] = (i32)((u32)cd & 0x3fffffffu);
    cd >>= 30;
    e->v[i - 1] = (i32)((u32)ce & 0x3fffffffu);
    ce >>= 30;
  }
  d->v[8] = (i32)cd;
  e->v[8] = (i32)ce;
}

/* The low 30 bits of a sum's low word lo, given c, the low word of the sum shifted down by 30:
 * by the multiply-add lo - c * 2^30 (c * 2^30 is lo's top two bits), which ptxas keeps on the
 * multiply pipe where the mask would take an ALU slot. g's limbs take it, f's keep the mask: so
 * the two pipes carry about equal work. On CUDA with the packed divsteps only (the other builds
 * keep their registers with the mask); a host build of that form asks for it with
 * KYV_LOW30_BY_MAD=1, the multiply-add computed in C. */
#ifndef KYV_LOW30_BY_MAD
#if defined(KYV_INLINE_PTX) && KYV_DIVSTEPS_PACKED
#define KYV_LOW30_BY_MAD 1
#else
#define KYV_LOW30_BY_MAD 0
#endif
#endif
DEVICE_FN i32 low30(u32 lo, u32 c) {
  if (KYV_LOW30_BY_MAD) {
    return (i32)MAD_LO_TOP2(c, lo);
  }
  return (i32)(lo & 0x3fffffffu);
}

DEVICE_FN void update_fg(s30* f, s30* g, const i32* t) {
  const i32 u = t[0], v = t[1], q = t[2], r = t[3];
  i64 cf = MAD_WIDE_ADD_S32(v, g->v[0], MAD_WIDE_ADD_S32(u, f->v[0], 0));
  i64 cg = MAD_WIDE_ADD_S32(r, g->v[0], MAD_WIDE_ADD_S32(q, f->v[0], 0));
  cf >>= 30;
  cg >>= 30;
  for (int i = 1; i < 9; ++i) {
    cf = MAD_WIDE_ADD_S32(v, g->v[i], MAD_WIDE_ADD_S32(u, f->v[i], cf));
    cg = MAD_WIDE_ADD_S32(r, g->v[i], MAD_WIDE_ADD_S32(q, f->v[i], cg));
    f->v[i - 1] = (i32)((u32)cf & 0x3fffffffu);
    cf >>= 30;
    const u32 glo = (u32)cg;
    cg >>= 30;
    g->v[i - 1] = low30(glo, (u32)cg);
  }
  f->v[8] = (i32)cf;
  g->v[8] = (i32)cg;
}

DEVICE_FN void normalize30(s30* r, i32 sign, i32 m0, i32 m1) {
  i32 cond_add = r->v[8] >> 31;
  for (int i = 0; i < 9; ++i) {
    r->v[i] += mod_limb(i, m0, m1) & cond_add;
  }
  const i32 neg = sign >> 31;
  for (int i = 0; i < 9; ++i) {
    r->v[i] = (r->v[i] ^ neg) - neg;
  }
  for (int i = 0; i < 8; ++i) {
    r->v[i + 1] += r->v[i] >> 30;
    r->v[i] &= 0x3fffffff;
  }
  cond_add = r->v[8] >> 31;
  for (int i = 0; i < 9; ++i) {
    r->v[i] += mod_limb(i, m0, m1) & cond_add;
  }
  for (int i = 0; i < 8; ++i) {
    r->v[i + 1] += r->v[i] >> 30;
    r->v[i] &= 0x3fffffff;
  }
}

/* x^-1 modulo M = 2^256 + M1 * 2^30 + M0 for x in [0, M); 0 gives 0. 20 batches of 30 divsteps;
 * with `early_stop` the loop ends after batch 16 once g is 0 (the probes compare both). */
DEVICE_FN u256 modinv256(u256 x, i32 m0, i32 m1, u32 inv30, int early_stop) {
  s30 d, e, f, g;
  for (int i = 0; i < 9; ++i) {
    d.v[i] = 0;
    e.v[i] = 0;
    f.v[i] = mod_limb(i, m0, m1);
  }
  e.v[0] = 1;
  g = to_s30(x);
  i32 zeta = -1;
  for (int batch = 0; batch < 20; ++batch) {
    i32 t[4];
    zeta = divsteps30(zeta, (u32)f.v[0], (u32)g.v[0], t);
    update_de(&d, &e, t, m0, m1, inv30);
    update_fg(&f, &g, t);
    if (early_stop && batch >= 16) {
      i32 any = 0;
      for (int i = 0; i < 9; ++i) {
        any |= g.v[i];
      }
      if (any == 0) {
        break;
      }
    }
  }
  normalize30(&d, f.v[8], m0, m1);
  return from_s30(d);
}

DEVICE_BIG u256 inv_secp(u256 a) {
  return modinv256(a, KYV_MODINV_SECP_M0, KYV_MODINV_SECP_M1, KYV_MODINV_SECP_INV30, 1);
}
DEVICE_BIG u256 inv_f256(u256 a) {
  return modinv256(norm256(a, KYV_F256_C), KYV_MODINV_F256_M0, KYV_MODINV_F256_M1,
                   KYV_MODINV_F256_INV30, 1);
}
