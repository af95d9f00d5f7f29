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
    if (KYV_FIELD_LAZY) {
      r = norm256(r, KYV_SECP_C);
    }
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
  /* With lazy products: a difference has no test against p, so subtracting v twice costs less
   * than 2 v as a sum (the other forms keep their registers with the sum). */
  const u256 x3 = KYV_FIELD_LAZY ? fsub(fsub(fsub(fsq_lazy(r), hhh), v), v)
                                 : fsub(fsub(fsq(r), hhh), fadd(v, v));
  const u256 y3 = fsub(fmul_lazy(r, fsub(v, x3)), fmul_lazy(p->y, hhh));
  p->z = fmul_lazy(p->z, h);
  p->x = x3;
  p->y = y3;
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

/* The table entry of digit i of k, counted from 1 (the row's start plus the digit), or 0 for a
 * digit 0 (no point). A uniform schedule (KYV_WIDE 0) has only narrow rows: its build drops the
 * wide branch, the test being constant. */
DEVICE_FN u32 digit_entry(u256 k, u32 i) {
  u32 pos, width;
  u64 start;
  if (KYV_WIDE == 0 || i < (u32)KYV_NARROW) {
    pos = i * KYV_WINDOW;
    width = KYV_WINDOW;
    start = (u64)i * KYV_ENTRIES;
  } else {
    const u32 j = i - KYV_NARROW;
    pos = KYV_NARROW * KYV_WINDOW + j * (KYV_WINDOW + 1);
    width = KYV_WINDOW + 1;
    start = (u64)KYV_NARROW * KYV_ENTRIES + (u64)j * KYV_WIDE_ENTRIES;
  }
  if (width > 256 - pos) {
    width = 256 - pos;
  }
  const u64 b = scalar_digit(k, pos, width);
  return b != 0 ? (u32)(start + b) : (u32)0;
}

/* The Jacobian table sum for k * P; k >= n is reduced once, and k = 0 (mod n) is invalid with
 * nothing added and Z = 1, so a batch inversion can include it. */
DEVICE_BIG void curve_sum(GLOBAL const u64* table, u256 k, jac* p, int* invalid) {
  k = reduce_n(k);
  *invalid = is_zero256(k);
  p->x = mk256(0, 0, 0, 0);
  p->y = mk256(0, 0, 0, 0);
  p->z = mk256(1, 0, 0, 0);
  p->inf = 1;
  for (u32 i = 0; i < (u32)KYV_DIGITS; ++i) {
    const u32 e = digit_entry(k, i);
    if (e != 0) {
      GLOBAL const u64* t = table + 8 * ((u64)e - 1);
      jac_add_affine(p, gload256(t), gload256(t + 4));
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

/* ---- The four products by levels of affine sums ---- */

typedef struct {
  u256 x, y;
} apt;

/* How a pair p + q of a level joins: by its slope (the common case); or, only on the rare path,
 * as a doubling, as the one point of the two present, or as no point (p = -q, or neither). */
#define KYV_JOIN_SLOPE 0
#define KYV_JOIN_DOUBLE 1
#define KYV_JOIN_P 2
#define KYV_JOIN_Q 3
#define KYV_JOIN_NONE 4

/* The denominator p + q puts into its level's shared product, and whether the pair is rare (a
 * point absent, or equal x). Coordinates canonical, so the test of x2 - x1 for 0 holds. */
DEVICE_FN int pair_den(apt p, int pp, apt q, int pq, u256* den) {
  *den = fsub(q.x, p.x);
  return !(pp & pq) || is_zero256(*den);
}

/* A rare pair's join and its denominator: 2 y1 for a doubling, 1 where there is no slope. */
DEVICE_FN int pair_join_rare(apt p, int pp, apt q, int pq, u256* den) {
  *den = mk256(1, 0, 0, 0);
  if (!(pp & pq)) {
    return pp ? KYV_JOIN_P : (pq ? KYV_JOIN_Q : KYV_JOIN_NONE);
  }
  if (is_zero256(fsub(q.y, p.y)) && !is_zero256(p.y)) {
    *den = fadd(p.y, p.y);
    return KYV_JOIN_DOUBLE;
  }
  return KYV_JOIN_NONE;
}

/* One pair of a level's walk back: 1 / den from the running inverse *acc (and the product of the
 * later pairs' denominators, `later`, unless it is the level's last pair), *acc moved past the
 * pair, and p + q into *r, canonical. Returns whether *r is a point. */
DEVICE_FN int pair_sum(apt p, int pp, apt q, int pq, int rare, u256* acc, const u256* later,
                       apt* r) {
  int join = KYV_JOIN_SLOPE;
  u256 den;
  if (KYV_UNLIKELY(rare)) {
    KYV_RARE(6);
    join = pair_join_rare(p, pp, q, pq, &den);
  } else {
    den = fsub(q.x, p.x);
  }
  u256 dinv;
  if (later != 0) {
    dinv = fmul_lazy(*acc, *later);
    *acc = fmul_lazy(*acc, den);
  } else {
    /* The level's last pair, a block of its own: the running inverse's copy into dinv is made
     * here, not on every pair. */
    KYV_EDGE();
    dinv = *acc;
  }
  u256 lambda;
  if (KYV_UNLIKELY(join != KYV_JOIN_SLOPE)) {
    if (join != KYV_JOIN_DOUBLE) {
      *r = join == KYV_JOIN_Q ? q : p;
      return join != KYV_JOIN_NONE;
    }
    const u256 xx = fsq(p.x);
    lambda = fmul_lazy(fadd(fadd(xx, xx), xx), dinv);
  } else {
    lambda = fmul_lazy(fsub(q.y, p.y), dinv);
  }
  const u256 x3 = fsub(fsub(fsq(lambda), p.x), q.x);
  r->y = fsub(fmul(lambda, fsub(p.x, x3)), p.y);
  r->x = x3;
  return 1;
}

/* Entry e's point in a table (e counted from 1, as digit_entry gives it); a digit 0 reads entry
 * 1, which its caller leaves unused. */
DEVICE_FN GLOBAL const u64* entry_point(GLOBAL const u64* table, u32 e) {
  return table + 8 * (u64)(e != 0 ? e - 1 : e);
}

/* Points of each sum after the first level, and the pairs of the first level. */
#define KYV_LEVEL_POINTS ((KYV_DIGITS + 1) / 2)
#define KYV_FIRST_PAIRS (4 * (KYV_DIGITS / 2))

/* Flags by the bit, in as many words as n of them take (one at window 16). */
#define KYV_FLAG_WORDS(n) (((n) + 31) / 32)
DEVICE_FN int flag_of(const u32* f, int i) {
  return (int)(f[i / 32] >> (i % 32) & 1);
}
DEVICE_FN void flag_set(u32* f, int i) {
  f[i / 32] |= (u32)1 << (i % 32);
}
DEVICE_FN void flags_clear(u32* f, int words) {
  for (int w = 0; w < words; ++w) {
    f[w] = 0;
  }
}

/* The denominator of pair t of the first level, its points read from the tables; the pair's
 * rare flag set where it is rare. */
DEVICE_FN u256 first_den(GLOBAL const u64* curves, const u32* entry, int t, u32* rare) {
  const int c = t / (KYV_DIGITS / 2), i = 2 * (t % (KYV_DIGITS / 2));
  GLOBAL const u64* table = curves + (u64)c * KYV_CURVE_POINTS * 8;
  const u32 e0 = entry[c * KYV_DIGITS + i], e1 = entry[c * KYV_DIGITS + i + 1];
  apt p, q;
  GLOBAL const u64* a = entry_point(table, e0);
  GLOBAL const u64* b = entry_point(table, e1);
  p.x = gload256(a);
  q.x = gload256(b);
  u256 den;
  if (KYV_UNLIKELY(pair_den(p, e0 != 0, q, e1 != 0, &den))) {
    flag_set(rare, t);
    p.y = gload256(a + 4);
    q.y = gload256(b + 4);
    pair_join_rare(p, e0 != 0, q, e1 != 0, &den);
  }
  return den;
}
/* The same for pair t of a later level, of the points at and at + 1. */
DEVICE_FN u256 later_den(const apt* pts, const u32* present, int at, int t, u32* rare) {
  u256 den;
  const int pp = flag_of(present, at), pq = flag_of(present, at + 1);
  if (KYV_UNLIKELY(pair_den(pts[at], pp, pts[at + 1], pq, &den))) {
    flag_set(rare, t);
    pair_join_rare(pts[at], pp, pts[at + 1], pq, &den);
  }
  return den;
}

/* k0 H, k1 J, k2 K, k3 L: each a sum of its table points, added pairwise by levels in affine
 * coordinates, every level's additions sharing one field inversion (Montgomery's trick) and an
 * odd point passed on as it is. The first level reads its points from the tables. A digit 0 is
 * an absent point; k = 0 (mod n), no point at all, gives the fixed invalid point. `curves` is
 * the curve part of the table buffer; out holds x0, y0, x1, y1, x2, y2, x3, y3.
 * Each level runs its product of denominators from its last pair down, prefix[t] the product of
 * pair t's and all later ones', and walks back up from the first, so that pair j of a sum can
 * take its point j's place while the pairs after it still read theirs. The last pair's
 * denominator starts the product before its loop: a loop that chose between it and the product
 * would keep the two in other registers and move the product's words on every trip. */
DEVICE_BIG void curve_mul4(GLOBAL const u64* curves, const u256* k, u256* out) {
  u32 entry[4 * KYV_DIGITS];
  for (int c = 0; c < 4; ++c) {
    const u256 kc = reduce_n(k[c]);
    for (u32 i = 0; i < (u32)KYV_DIGITS; ++i) {
      entry[c * KYV_DIGITS + i] = digit_entry(kc, i);
    }
  }
  apt pts[4 * KYV_LEVEL_POINTS];
  u256 prefix[KYV_FIRST_PAIRS];
  /* Flag c * KYV_LEVEL_POINTS + j: sum c's point j is one; flag t: pair t of the level is rare. */
  u32 present[KYV_FLAG_WORDS(4 * KYV_LEVEL_POINTS)], next[KYV_FLAG_WORDS(4 * KYV_LEVEL_POINTS)];
  u32 rare[KYV_FLAG_WORDS(KYV_FIRST_PAIRS)];
  flags_clear(present, KYV_FLAG_WORDS(4 * KYV_LEVEL_POINTS));
  flags_clear(rare, KYV_FLAG_WORDS(KYV_FIRST_PAIRS));

  /* The first level, from the tables. */
  u256 prod = first_den(curves, entry, KYV_FIRST_PAIRS - 1, rare);
  prefix[KYV_FIRST_PAIRS - 1] = prod;
  for (int t = KYV_FIRST_PAIRS - 2; t >= 0; --t) {
    prod = fmul_lazy(prod, first_den(curves, entry, t, rare));
    prefix[t] = prod;
  }
  u256 acc = inv_secp(norm256(prod, KYV_SECP_C));
  for (int t = 0; t < KYV_FIRST_PAIRS; ++t) {
    const int c = t / (KYV_DIGITS / 2), j = t % (KYV_DIGITS / 2);
    GLOBAL const u64* table = curves + (u64)c * KYV_CURVE_POINTS * 8;
    const u32 e0 = entry[c * KYV_DIGITS + 2 * j], e1 = entry[c * KYV_DIGITS + 2 * j + 1];
    apt p, q;
    GLOBAL const u64* a = entry_point(table, e0);
    GLOBAL const u64* b = entry_point(table, e1);
    p.x = gload256(a);
    p.y = gload256(a + 4);
    q.x = gload256(b);
    q.y = gload256(b + 4);
    const int at = c * KYV_LEVEL_POINTS + j;
    if (pair_sum(p, e0 != 0, q, e1 != 0, flag_of(rare, t), &acc,
                 t + 1 < KYV_FIRST_PAIRS ? &prefix[t + 1] : 0, &pts[at])) {
      flag_set(present, at);
    }
  }
  /* An odd digit count leaves each sum's last digit unpaired: its point is the level's last. */
  if (KYV_DIGITS % 2 != 0) {
    for (int c = 0; c < 4; ++c) {
      const u32 e = entry[c * KYV_DIGITS + KYV_DIGITS - 1];
      if (e != 0) {
        GLOBAL const u64* at = entry_point(curves + (u64)c * KYV_CURVE_POINTS * 8, e);
        pts[c * KYV_LEVEL_POINTS + KYV_LEVEL_POINTS - 1].x = gload256(at);
        pts[c * KYV_LEVEL_POINTS + KYV_LEVEL_POINTS - 1].y = gload256(at + 4);
        flag_set(present, c * KYV_LEVEL_POINTS + KYV_LEVEL_POINTS - 1);
      }
    }
  }

  /* The later levels, in place: n points a sum, n / 2 pairs. */
  for (int n = KYV_LEVEL_POINTS; n > 1; n = (n + 1) / 2) {
    const int pairs = n / 2, all = 4 * pairs;
    flags_clear(rare, KYV_FLAG_WORDS(all));
    int c = 3, j = pairs - 1;
    prod = later_den(pts, present, c * KYV_LEVEL_POINTS + 2 * j, all - 1, rare);
    prefix[all - 1] = prod;
    for (int t = all - 2; t >= 0; --t) {
      if (--j < 0) {
        j = pairs - 1;
        --c;
      }
      prod = fmul_lazy(prod, later_den(pts, present, c * KYV_LEVEL_POINTS + 2 * j, t, rare));
      prefix[t] = prod;
    }
    acc = inv_secp(norm256(prod, KYV_SECP_C));
    flags_clear(next, KYV_FLAG_WORDS(4 * KYV_LEVEL_POINTS));
    c = 0;
    j = 0;
    for (int t = 0; t < all; ++t) {
      const int at = c * KYV_LEVEL_POINTS + 2 * j, to = c * KYV_LEVEL_POINTS + j;
      if (pair_sum(pts[at], flag_of(present, at), pts[at + 1], flag_of(present, at + 1),
                   flag_of(rare, t), &acc, t + 1 < all ? &prefix[t + 1] : 0, &pts[to])) {
        flag_set(next, to);
      }
      if (++j == pairs) {
        j = 0;
        ++c;
      }
    }
    if (n % 2 != 0) {
      for (c = 0; c < 4; ++c) {
        const int from = c * KYV_LEVEL_POINTS + n - 1, to = c * KYV_LEVEL_POINTS + pairs;
        pts[to] = pts[from];
        if (flag_of(present, from)) {
          flag_set(next, to);
        }
      }
    }
    for (int w = 0; w < KYV_FLAG_WORDS(4 * KYV_LEVEL_POINTS); ++w) {
      present[w] = next[w];
    }
  }
  for (int c = 0; c < 4; ++c) {
    const int at = c * KYV_LEVEL_POINTS;
    if (flag_of(present, at)) {
      out[2 * c] = pts[at].x;
      out[2 * c + 1] = pts[at].y;
    } else {
      /* Every digit 0: k = 0 (mod n). */
      out[2 * c] = load256(KYV_INVALID_X);
      out[2 * c + 1] = load256(KYV_INVALID_Y);
    }
  }
}
DEVICE_BIG void curve_mul(GLOBAL const u64* table, u256 k, u256* x, u256* y) {
  jac p;
  int invalid;
  curve_sum(table, k, &p, &invalid);
  jac_to_affine(&p, inv_secp(p.z), invalid, x, y);
}
