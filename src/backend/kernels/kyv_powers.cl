/* ============================================================================================
 * Powers: fixed exponents in paired lazy chains, fixed bases from the tables.
 * ========================================================================================== */

/* Paired fixed-exponent powers on n 32-bit limbs (n = 2, 4, 8), in place, lazy in and out, by
 * the generator's program of `steps` steps over the tables tr, ts (n words a slot, slot 0 the
 * base): a step loads the running values from slot ld (255: keeps them), squares them sq times,
 * keeps the square in slot kp, multiplies by slot mu and stores the product in slot st (255:
 * none). So the code holds one squaring and one product, and the chain is the program's. */
DEVICE_FN void exp_pair_w(u32* r, u32* s, u32* tr, u32* ts, int n, u64 C, int steps,
                          CONST_PTR const u8* ld, CONST_PTR const u8* sq, CONST_PTR const u8* kp,
                          CONST_PTR const u8* mu, CONST_PTR const u8* st) {
  for (int k = 0; k < n; ++k) {
    tr[k] = r[k];
    ts[k] = s[k];
  }
  for (int i = 0; i < steps; ++i) {
    if (ld[i] != 255) {
      const int at = ld[i] * n;
      for (int k = 0; k < n; ++k) {
        r[k] = tr[at + k];
        s[k] = ts[at + k];
      }
    }
    const int q = sq[i];
    KYV_UNROLL1
    for (int m = 0; m < q; ++m) {
      sqr_x2(r, s, n, C);
    }
    if (kp[i] != 255) {
      const int at = kp[i] * n;
      for (int k = 0; k < n; ++k) {
        tr[at + k] = r[k];
        ts[at + k] = s[k];
      }
    }
    if (mu[i] != 255) {
      const int at = mu[i] * n;
      u32 pr[8], ps[8], qr[8], qs[8];
      for (int k = 0; k < n; ++k) {
        pr[k] = tr[at + k];
        ps[k] = ts[at + k];
      }
      mul_x2(r, pr, qr, s, ps, qs, n, C);
      for (int k = 0; k < n; ++k) {
        r[k] = qr[k];
        s[k] = qs[k];
      }
    }
    if (st[i] != 255) {
      const int at = st[i] * n;
      for (int k = 0; k < n; ++k) {
        tr[at + k] = r[k];
        ts[at + k] = s[k];
      }
    }
  }
}

DEVICE_BIG void expfix64x2(u64* a, u64* b) {
  u32 r[2], s[2], tr[2 * KYV_X64_SLOTS], ts[2 * KYV_X64_SLOTS];
  r[0] = (u32)*a;
  r[1] = (u32)(*a >> 32);
  s[0] = (u32)*b;
  s[1] = (u32)(*b >> 32);
  exp_pair_w(r, s, tr, ts, 2, KYV_M64_C, KYV_X64_STEPS, KYV_X64_LD, KYV_X64_SQ, KYV_X64_KEEP,
             KYV_X64_MUL, KYV_X64_ST);
  norm_w(r, 2, KYV_M64_C);
  norm_w(s, 2, KYV_M64_C);
  *a = (u64)r[0] | ((u64)r[1] << 32);
  *b = (u64)s[0] | ((u64)s[1] << 32);
}
DEVICE_BIG void expfix128x2(u128* a, u128* b) {
  u32 r[4], s[4], tr[4 * KYV_X128_SLOTS], ts[4 * KYV_X128_SLOTS];
  split128(*a, r);
  split128(*b, s);
  exp_pair_w(r, s, tr, ts, 4, KYV_M128_C, KYV_X128_STEPS, KYV_X128_LD, KYV_X128_SQ, KYV_X128_KEEP,
             KYV_X128_MUL, KYV_X128_ST);
  norm_w(r, 4, KYV_M128_C);
  norm_w(s, 4, KYV_M128_C);
  *a = join128(r);
  *b = join128(s);
}
DEVICE_BIG void expfix256x2(u256* a, u256* b) {
  u32 r[8], s[8], tr[8 * KYV_X256_SLOTS], ts[8 * KYV_X256_SLOTS];
  split256(*a, r);
  split256(*b, s);
  exp_pair_w(r, s, tr, ts, 8, KYV_M256_C, KYV_X256_STEPS, KYV_X256_LD, KYV_X256_SQ, KYV_X256_KEEP,
             KYV_X256_MUL, KYV_X256_ST);
  norm_w(r, 8, KYV_M256_C);
  norm_w(s, 8, KYV_M256_C);
  *a = join256(r);
  *b = join256(s);
}

/* Fixed-base table powers (tables in the layout of table_layout.h). */
DEVICE_FN u64 powtab64(GLOBAL const u64* tab, u64 e) {
  const u64 C = KYV_F64_C;
  u64 r = LOAD_RO(tab + (e & 0xff));
  for (int i = 1; i < 8; ++i) {
    r = mulmod64(r, LOAD_RO(tab + i * 256 + ((e >> (8 * i)) & 0xff)), C);
  }
  return r;
}
DEVICE_FN u128 powtab128(GLOBAL const u64* tab, u128 e) {
  const u64 C = KYV_F128_C;
  GLOBAL const u64* p = tab + 2 * (e.v[0] & 0xff);
  u128 r = mk128(LOAD_RO(p), LOAD_RO(p + 1));
  for (int i = 1; i < 16; ++i) {
    const u32 b = (u32)(e.v[i / 8] >> (8 * (i % 8))) & 0xffu;
    p = tab + 2 * ((u64)i * 256 + b);
    r = mulmod128(r, mk128(LOAD_RO(p), LOAD_RO(p + 1)), C);
  }
  return r;
}
/* Digit i of a pow256 exponent: the KYV_POW256_BITS-bit field at bit i * bits (it may straddle
 * two limbs; bits above 255 read as zero). A byte digit never straddles: with 8-bit rows the
 * build keeps the byte's form alone, the test being constant. */
DEVICE_FN u32 pow_digit(const u256* e, int i) {
  if (KYV_POW256_BITS == 8) {
    return (u32)(e->v[i / 8] >> (8 * (i % 8))) & 0xffu;
  }
  const int pos = i * KYV_POW256_BITS;
  const int limb = pos / 64, bit = pos % 64;
  u64 d = e->v[limb] >> bit;
  if (bit + KYV_POW256_BITS > 64 && limb < 3) {
    d |= e->v[limb + 1] << (64 - bit);
  }
  return (u32)(d & (((u64)1 << KYV_POW256_BITS) - 1));
}
DEVICE_FN GLOBAL const u64* pow256_entry(GLOBAL const u64* tab, int row, u32 d) {
  return tab + 4 * ((u64)row * KYV_POW256_ENTRIES + d);
}
/* One row of both table products, lazily: a and b times the entries ta, tb of row i, while the
 * entries of the row after it load into na, nb. */
DEVICE_FN void powtab256_row(GLOBAL const u64* tab, const u256* e, const u256* f, int i, u32* a,
                             u32* b, const u32* ta, const u32* tb, u32* na, u32* nb) {
  const int next = i + 1 < KYV_POW256_ROWS ? i + 1 : 0;
  split256(gload256(pow256_entry(tab, next, pow_digit(e, next))), na);
  split256(gload256(pow256_entry(tab, next, pow_digit(f, next))), nb);
  u32 ra[8], rb[8];
  mul_x2(a, ta, ra, b, tb, rb, 8, KYV_F256_C);
  for (int k = 0; k < 8; ++k) {
    a[k] = ra[k];
    b[k] = rb[k];
  }
}
/* Both table products at once, lazily, with the next row's entries loaded ahead; canonical
 * results. The loop takes two rows a trip, so that the two sets of entry words trade places
 * with no copies (rolled a row a trip, each row moved sixteen words). */
DEVICE_BIG void powtab256x2(GLOBAL const u64* tab, const u256* e, const u256* f, u256* re,
                            u256* rf) {
  const u64 C = KYV_F256_C;
  u32 a[8], b[8], xa[8], xb[8], ya[8], yb[8];
  split256(gload256(pow256_entry(tab, 0, pow_digit(e, 0))), a);
  split256(gload256(pow256_entry(tab, 0, pow_digit(f, 0))), b);
  split256(gload256(pow256_entry(tab, 1, pow_digit(e, 1))), xa);
  split256(gload256(pow256_entry(tab, 1, pow_digit(f, 1))), xb);
  int i = 1;
  for (; i + 1 < KYV_POW256_ROWS; i += 2) {
    powtab256_row(tab, e, f, i, a, b, xa, xb, ya, yb);
    powtab256_row(tab, e, f, i + 1, a, b, ya, yb, xa, xb);
  }
  if (i < KYV_POW256_ROWS) {
    powtab256_row(tab, e, f, i, a, b, xa, xb, ya, yb);
  }
  norm_w(a, 8, C);
  norm_w(b, 8, C);
  *re = join256(a);
  *rf = join256(b);
}
DEVICE_BIG u256 powtab256(GLOBAL const u64* tab, u256 e) {
  u256 r = gload256(pow256_entry(tab, 0, pow_digit(&e, 0)));
  for (int i = 1; i < KYV_POW256_ROWS; ++i) {
    r = mulmod256(r, gload256(pow256_entry(tab, i, pow_digit(&e, i))), KYV_F256_C);
  }
  return r;
}
