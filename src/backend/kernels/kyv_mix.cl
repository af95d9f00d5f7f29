/* ============================================================================================
 * KYVMix of 64 bytes (folded flag 0) and KYVHash of an 80-byte header.
 * ========================================================================================== */

typedef struct {
  u64 m64[32];
  u128 m128[24]; /* entries 24 ... 47 at i - 24 */
  u256 m256[23]; /* entries 41 ... 63 at i - 41 */
} kyv_expansion;

DEVICE_FN u128 widen128(u64 x) {
  return mk128(x, 0);
}
DEVICE_FN u256 widen256(u128 x) {
  return mk256(x.v[0], x.v[1], 0, 0);
}

DEVICE_FN void kyv_expand(const u8* in, kyv_expansion* m) {
  u64* w = m->m64;
  for (int i = 0; i < 8; ++i) {
    w[i] = load_be64(in + 8 * i);
  }
  for (int i = 8; i < 32; ++i) {
    w[i] = gamma64(w[i - 8], w[i - 4]) + gamma64(w[i - 7], w[i - 3]) + gamma64(w[i - 6], w[i - 2]) +
           gamma64(w[i - 5], w[i - 1]);
  }
  for (int i = 24; i < 32; ++i) {
    m->m128[i - 24] = widen128(w[i]);
  }
  for (int i = 32; i < 48; ++i) {
    m->m128[i - 24] = add128(add128(beta128(m->m128[i - 8 - 24]), beta128(m->m128[i - 7 - 24])),
                             add128(beta128(m->m128[i - 4 - 24]), beta128(m->m128[i - 3 - 24])));
  }
  for (int i = 41; i < 48; ++i) {
    m->m256[i - 41] = widen256(m->m128[i - 24]);
  }
  for (int i = 48; i < 64; ++i) {
    m->m256[i - 41] = add256(add256(beta256(m->m256[i - 7 - 41]), beta256(m->m256[i - 6 - 41])),
                             add256(beta256(m->m256[i - 2 - 41]), beta256(m->m256[i - 1 - 41])));
  }
}

DEVICE_BIG void kyvmix_s1(GLOBAL const u64* tables, const kyv_expansion* m, u64* c) {
  GLOBAL const u64* pow64 = tables + KYV_TABLE_POW64;
  u64 c1 = c[0], c2 = c[1], c3 = c[2], c4 = c[3], c5 = c[4], c6 = c[5], c7 = c[6], c8 = c[7];
  for (int i = 0; i < 32; ++i) {
    u64 p1 = c1 ^ sig0_64(c2), p2 = c3 ^ sig1_64(c4);
    expfix64x2(&p1, &p2);
    const u64 d1 = p1 + ror64(c6, 7) + rol64(c5, 13);
    const u64 d2 = p2 + ch64(c5, c6, c7) + maj64(c1, c4, c8);
    const u64 d3 = c8 + Sig0_64(c7) + KYV_ROUND64[i];
    const u64 d4 = c5 + Sig1_64(c1) + d1 + m->m64[i] + powtab64(pow64, d3);
    const u64 n1 = gamma64(d1, d2) + (d3 ^ d4) + beta64(mulmod64(d2, d4, KYV_M64_C));
    const u64 n2 = c1 ^ d3;
    const u64 n4 = c3 + d4;
    const u64 n6 = c5 + sig1_64(d2 ^ d3);
    const u64 n7 = c6 + d1 + sig0_64(mulmod64(d1, d3, KYV_M64_C));
    const u64 n8 = c7;
    c8 = n8;
    c7 = n7;
    c6 = n6;
    c5 = c4;
    c4 = n4;
    c3 = c2;
    c2 = n2;
    c1 = n1;
  }
  c[0] = c1;
  c[1] = c2;
  c[2] = c3;
  c[3] = c4;
  c[4] = c5;
  c[5] = c6;
  c[6] = c7;
  c[7] = c8;
}

DEVICE_BIG void kyvmix_s2(GLOBAL const u64* tables, const kyv_expansion* m, const u64* c, u128* f) {
  GLOBAL const u64* pow128 = tables + KYV_TABLE_POW128;
  u128 f1 = mk128(c[4], c[0]), f2 = mk128(c[5], c[1]), f3 = mk128(c[6], c[2]),
       f4 = mk128(c[7], c[3]);
  for (int i = 0; i < 16; ++i) {
    u128 pa = xor128(f1, beta128(f3)), pb = xor128(f2, beta128(f4));
    expfix128x2(&pa, &pb);
    const u128 a = add128(add128(pa, sig0_128(xor128(f2, f4))), ch128(f2, f3, f4));
    const u128 b = add128(add128(pb, sig1_128(xor128(f1, f3))), maj128(f1, f2, f3));
    const u128 cc = add128(
        add128(add128(rol128(not128(f1), 29), ror128(not128(f2), 7)), add128(f3, not128(f4))),
        add128(m->m128[32 + i - 24], powtab128(pow128, f3)));
    const u128 d =
        add128(add128(rol128(not128(f3), 29), ror128(f4, 7)),
               add128(add128(f2, not128(f1)), mk128(KYV_ROUND128[2 * i], KYV_ROUND128[2 * i + 1])));
    const u128 n4 = add128(f3, a);
    const u128 n2 = add128(add128(f1, cc), beta128(d));
    const u128 n1 = add128(b, Sig0_128(xor128(xor128(a, cc), d)));
    f4 = n4;
    f3 = f2;
    f2 = n2;
    f1 = n1;
  }
  f[0] = f1;
  f[1] = f2;
  f[2] = f3;
  f[3] = f4;
}

/* The front of stage-3 step i, before its curve sums: declares j1 ... j4 in the enclosing block,
 * from the values h1, h2 and the step's message word w. Both kernel families take it. A macro
 * rather than a function: its temporaries (s3_p1 ... s3_q2) then live to the end of the step as
 * they always have, which keeps the compiled code of both families, stack layout included. */
#define KYVMIX_S3_FRONT(i, h1, h2, w)                                                       \
  u256 s3_p1 = xor256(rol256(h1, 11), h2), s3_p2 = xor256(h1, beta256(not256(h2)));         \
  expfix256x2(&s3_p1, &s3_p2);                                                              \
  const u256 j1 = add256(s3_p1, beta256(xor256(h1, h2)));                                   \
  const u256 j2 = add256(s3_p2, gamma256(h1, h2));                                          \
  u256 s3_q1 = j1, s3_q2 = j2;                                                              \
  expfix256x2(&s3_q1, &s3_q2);                                                              \
  const u256 j3 = add256(add256(gamma256(j1, j2), s3_q1), load256(KYV_ROUND256 + 4 * (i))); \
  const u256 j4 = add256(add256(gamma256(j3, beta256(h2)), s3_q2), add256((w), ch256(j1, j2, j3)))

DEVICE_BIG void kyvmix_s3(GLOBAL const u64* tables, const kyv_expansion* m, const u128* f,
                          u256* h) {
  GLOBAL const u64* curves = tables + KYV_TABLE_CURVE;
  u256 h1 = mk256(f[2].v[0], f[2].v[1], f[0].v[0], f[0].v[1]);
  u256 h2 = mk256(f[3].v[0], f[3].v[1], f[1].v[0], f[1].v[1]);
  for (int i = 0; i < 16; ++i) {
    KYVMIX_S3_FRONT(i, h1, h2, m->m256[48 + i - 41]);
    u256 k[4], pt[8];
    k[0] = h1;
    k[1] = h2;
    k[2] = j1;
    k[3] = j3;
    curve_mul4(curves, k, pt);
    const u256 j5 = pt[0], j6 = pt[1], j7 = pt[2], j8 = pt[3], j9 = pt[4], j10 = pt[5], j11 = pt[6],
               j12 = pt[7];
    const u256 n2 = add256(add256(add256(h1, gamma256(j1, j3)), add256(maj256(j2, j3, j4), j5)),
                           add256(add256(j8, ch256(j1, j6, j7)), add256(beta256(j10), j11)));
    const u256 n1 =
        add256(add256(add256(beta256(j2), gamma256(j3, j4)),
                      add256(Sig1_256(mulmod256(j1, j2, KYV_M256_C)), maj256(j7, j6, j5))),
               add256(Sig0_256(j9), j12));
    h1 = n1;
    h2 = n2;
  }
  h[0] = h1;
  h[1] = h2;
}

/* Expansion and stages 1 to 3: the two values stage 4 starts from. */
DEVICE_BIG void kyvmix_s123(GLOBAL const u64* tables, const u8* in, u256* h1, u256* h2) {
  kyv_expansion m;
  kyv_expand(in, &m);
  u64 c[8];
  for (int k = 0; k < 8; ++k) {
    c[k] = m.m64[k] ^ KYV_BASE[k];
  }
  KYV_PROF_MARK(1);
  kyvmix_s1(tables, &m, c);
  KYV_PROF_MARK(2);
  u128 f[4];
  kyvmix_s2(tables, &m, c, f);
  KYV_PROF_MARK(3);
  u256 h[2];
  kyvmix_s3(tables, &m, f, h);
  KYV_PROF_MARK(4);
  *h1 = h[0];
  *h2 = h[1];
}

/* One stage-4 step around its inversion: the table powers and k1, k2 ... */
DEVICE_FN void s4_pre(GLOBAL const u64* pow256, u256 u1, u256 u2, u256* k1, u256* k2) {
  u256 g1, g2;
  powtab256x2(pow256, &u1, &u2, &g1, &g2);
  *k1 = add256(g1, beta256(u2));
  *k2 = add256(add256(g2, gamma256(u1, u2)), ch256(*k1, u2, u1));
}
/* ... and the new values from k1, k2 and the inverse of k2. */
DEVICE_FN void s4_post(int i, u256 k1, u256 k2, u256 inv, u256* u1, u256* u2) {
  const u256 k3 = add256(add256(inv, beta256(*u1)),
                         beta256(xor256(xor256(*u2, k1), load256(KYV_FINAL + 4 * i))));
  const u256 n2 = add256(add256(xor256(k1, *u1), maj256(k1, k2, *u2)), beta256(k3));
  const u256 n1 = add256(beta256(k1), k2);
  *u1 = n1;
  *u2 = n2;
}

/* res = u1 + beta(u2), the limbs from the most significant down, each big-endian. */
DEVICE_FN void mix_out(u256 u1, u256 u2, u8* out) {
  const u256 r = add256(u1, beta256(u2));
  for (int limb = 0; limb < 4; ++limb) {
    store_be64(out + 8 * limb, r.v[3 - limb]);
  }
}

DEVICE_BIG void kyvmix512(GLOBAL const u64* tables, const u8* in, u8* out) {
  u256 u1, u2;
  kyvmix_s123(tables, in, &u1, &u2);
  GLOBAL const u64* pow256 = tables + KYV_TABLE_POW256;
  for (int i = 0; i < 64; ++i) {
    u256 k1, k2;
    s4_pre(pow256, u1, u2, &k1, &k2);
    const u256 inv = inv_f256(k2);
    s4_post(i, k1, k2, inv, &u1, &u2);
  }
  KYV_PROF_MARK(5);
  mix_out(u1, u2, out);
}

/* The parts of one hash: the six tagged digests of the header. */
typedef struct {
  u8 sha3_512[64];
  u8 sha3_384[48];
  u8 sha512[64];
  u8 ripemd160[20];
  u8 blake2s[32];
  u8 blake2b[64];
} kyv_parts;

/* Tag and suffix s into buf; returns the bytes written. */
DEVICE_FN u32 kyv_tag(u8* buf, int s) {
  for (u32 i = 0; i < KYV_DOMAIN_LEN; ++i) {
    buf[i] = KYV_DOMAIN[i];
  }
  const u32 n = KYV_SUFFIX_LEN[s];
  for (u32 i = 0; i < n; ++i) {
    buf[KYV_DOMAIN_LEN + i] = KYV_SUFFIX[KYV_SUFFIX_WIDTH * s + i];
  }
  return KYV_DOMAIN_LEN + n;
}

DEVICE_BIG void kyvhash_pre(const u8* header, kyv_parts* parts) {
  u8 msg[KYV_DOMAIN_LEN + KYV_SUFFIX_WIDTH + 80];
  for (int s = 0; s < 6; ++s) {
    const u32 t = kyv_tag(msg, s);
    for (u32 i = 0; i < 80; ++i) {
      msg[t + i] = header[i];
    }
    const u32 len = t + 80;
    switch (s) {
      case 0:
        sha3(msg, len, 64, parts->sha3_512);
        break;
      case 1:
        sha3(msg, len, 48, parts->sha3_384);
        break;
      case 2:
        sha512(msg, len, parts->sha512);
        break;
      case 3:
        ripemd160(msg, len, parts->ripemd160);
        break;
      case 4:
        blake2s(KYV_PERSON_S, msg, len, parts->blake2s);
        break;
      default:
        blake2b(KYV_PERSON_B, msg, len, parts->blake2b);
        break;
    }
  }
}

DEVICE_BIG void kyvhash_fin(const kyv_parts* parts, const u8* mix, u8* out) {
  u8 buf[KYV_DOMAIN_LEN + KYV_SUFFIX_WIDTH - 2 + 48 + 32 + 64 + 20 + 32 + 64];
  u32 n = kyv_tag(buf, 6);
  for (u32 i = 0; i < 48; ++i) {
    buf[n++] = parts->sha3_384[i];
  }
  for (u32 i = 0; i < 32; ++i) {
    buf[n++] = mix[i];
  }
  for (u32 i = 0; i < 64; ++i) {
    buf[n++] = parts->sha512[i];
  }
  for (u32 i = 0; i < 20; ++i) {
    buf[n++] = parts->ripemd160[i];
  }
  for (u32 i = 0; i < 32; ++i) {
    buf[n++] = parts->blake2s[i];
  }
  for (u32 i = 0; i < 64; ++i) {
    buf[n++] = parts->blake2b[i];
  }
  sha3(buf, n, 32, out);
}

DEVICE_BIG void kyvhash80(GLOBAL const u64* tables, const u8* header, u8* out) {
  KYV_PROF_BEGIN();
  kyv_parts parts;
  kyvhash_pre(header, &parts);
  KYV_PROF_MARK(0);
  u8 mix[32];
  kyvmix512(tables, parts.sha3_512, mix);
  kyvhash_fin(&parts, mix, out);
  KYV_PROF_MARK(6);
}
