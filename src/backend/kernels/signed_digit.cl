/* KYVHash with signed-digit curve tables: the CUDA modules of window codes 117, 120, 122 and
 * 124, also built for OpenCL and as plain C++ for the tests. One text on the dialect layer and
 * the arithmetic, curves, hashes and row builder of kyvhash.cl; what is new here:
 *
 * - Signed digits. A scalar k is used as m = k or m = n - k, whichever is at most (n - 1) / 2 <
 *   2^255, and k * P = m * P or -(m * P). m is recoded into signed digits d with |d| at most
 *   half the digit's range, so a row of a w-bit digit needs only 2^(w-1) entries, and a top
 *   digit takes what is left up to bit 254. Negating a point negates y.
 * - Sixteen hashes a work item, in lockstep, so that the inversions are shared: one secp256k1
 *   field inversion per stage-3 step for all 64 points of the 16 hashes, and one inversion
 *   modulo 2^256 - 36113 per stage-4 step for all 16 values (Montgomery's trick).
 * - Midstates: every block of the six tagged messages that lies wholly before the nonce is
 *   compressed once per work item in kyvhash_scan.
 *
 * Build options: KYV_SIGNED_CODE (117, 120, 122 or 124; default 117) picks the digit schedule.
 * The table buffer has 16-bit digits in its 256-bit power table. Entry points (argument lists as
 * kyvhash.cl's):
 *   kyvhash_scan  work item g hashes the nonces start + 16 g + j, j = 0 ... 15, all of them even
 *                 past nonce_count, and reports only indexes below nonce_count. It meets a block
 *                 barrier once a nonce, so every work item of every block must be launched.
 *   kyvhash_batch work item g hashes the headers 16 g ... 16 g + 15 that are below count.
 *   kyvhash_build_row as in kyvhash.cl.
 */
#ifndef KYV_SIGNED_CODE
#define KYV_SIGNED_CODE 117
#endif
#if defined(KYV_POW256_BITS) && KYV_POW256_BITS != 16
#error "the signed-digit kernels read a power table of 16-bit digits"
#endif
#define KYV_POW256_BITS 16
/* kyvhash.cl's own entry points stay out, but for the row builder. */
#ifndef KYV_BUILD_ONLY
#define KYV_BUILD_ONLY
#endif
#include "kyvhash.cl"

/* The schedule: SD_C digits of SD_E bits (entries 2^(SD_E-1)), then SD_D digits of SD_E + 1
 * bits (entries 2^SD_E), then a top digit with 2^SD_B entries at bit SD_TOP = 255 - SD_B. */
#if KYV_SIGNED_CODE == 117
#define SD_E 17
#define SD_C 14
#define SD_D 0
#define SD_B 17
#elif KYV_SIGNED_CODE == 120
#define SD_E 19
#define SD_C 4
#define SD_D 8
#define SD_B 19
#elif KYV_SIGNED_CODE == 122
#define SD_E 21
#define SD_C 7
#define SD_D 4
#define SD_B 20
#elif KYV_SIGNED_CODE == 124
#define SD_E 23
#define SD_C 8
#define SD_D 2
#define SD_B 23
#else
#error "KYV_SIGNED_CODE must be 117, 120, 122 or 124"
#endif
#define SD_TOP (SD_C * SD_E + SD_D * (SD_E + 1))
#if SD_TOP + SD_B != 255
#error "a signed-digit schedule must reach bit 255 exactly"
#endif
/* Entries of one curve table: the rows one after the other, lowest bits first. */
#define SD_POINTS ((u64)SD_C * (1UL << (SD_E - 1)) + (u64)SD_D * (1UL << SD_E) + (1UL << SD_B))
#define SD_LANES 16

/* Every work item of a block meets this once a nonce. The host build runs work items one after
 * the other and has no block. */
#if defined(__OPENCL_VERSION__)
#define SD_BARRIER() barrier(CLK_LOCAL_MEM_FENCE)
#elif defined(KYV_HOST_CXX)
#define SD_BARRIER()
#else
#define SD_BARRIER() __syncthreads()
#endif

/* ============================================================================================
 * Signed-digit curve sums.
 * ========================================================================================== */

DEVICE_FN u256 sd_sub256(u256 a, u256 b) {
  u256 r;
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u64 d = a.v[i] - b.v[i];
    const u64 b1 = a.v[i] < b.v[i] ? 1UL : 0UL;
    r.v[i] = d - borrow;
    borrow = b1 | (d < borrow ? 1UL : 0UL);
  }
  return r;
}
DEVICE_FN int sd_lt256(u256 a, u256 b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) {
      return a.v[i] < b.v[i];
    }
  }
  return 0;
}

/* The Jacobian sum for k * P from one signed-digit table; k >= n is reduced once, and k = 0
 * (mod n) is invalid with nothing added and Z = 1, as in curve_sum. */
DEVICE_BIG void sd_curve_sum(GLOBAL const u64* table, u256 k, jac* p, int* invalid) {
  if (ge256(k, KYV_SECP_N)) {
    k = sub256c(k, KYV_SECP_N);
  }
  *invalid = is_zero256(k);
  const u256 nk = sd_sub256(load256(KYV_SECP_N), k);
  const int negate = sd_lt256(nk, k);
  const u256 m = negate ? nk : k;
  p->x = mk256(0, 0, 0, 0);
  p->y = mk256(0, 0, 0, 0);
  p->z = mk256(1, 0, 0, 0);
  p->inf = 1;
  u64 carry = 0;
  for (u32 i = 0; i < (u32)(SD_C + SD_D); ++i) {
    u32 pos, width;
    u64 start;
    if (i < (u32)SD_C) {
      pos = i * SD_E;
      width = SD_E;
      start = (u64)i << (SD_E - 1);
    } else {
      pos = SD_C * SD_E + (i - SD_C) * (SD_E + 1);
      width = SD_E + 1;
      start = ((u64)SD_C << (SD_E - 1)) + ((u64)(i - SD_C) << SD_E);
    }
    /* v in [0, 2^width]; above half the range it becomes v - 2^width and carries one up. */
    const u64 v = scalar_digit(m, pos, width) + carry;
    const u64 middle = 1UL << (width - 1);
    const int neg = v > middle;
    const u64 d = neg ? (1UL << width) - v : v;
    carry = neg ? 1UL : 0UL;
    if (d != 0) {
      GLOBAL const u64* e = table + 8 * (start + d - 1);
      const u256 y = gload256(e + 4);
      jac_add_affine(p, gload256(e), neg ? fsub(mk256(0, 0, 0, 0), y) : y);
    }
  }
  /* m < 2^255, so the top digit with its carry is at most 2^SD_B. */
  const u64 top = scalar_digit(m, SD_TOP, 256 - SD_TOP) + carry;
  if (top != 0) {
    GLOBAL const u64* e = table + 8 * (((u64)SD_C << (SD_E - 1)) + ((u64)SD_D << SD_E) + top - 1);
    jac_add_affine(p, gload256(e), gload256(e + 4));
  }
  if (negate && !p->inf) {
    p->y = fsub(mk256(0, 0, 0, 0), p->y);
  }
}

/* One multiplication with its own inversion: what the lockstep form shares, for the tests. */
DEVICE_BIG void sd_curve_mul(GLOBAL const u64* table, u256 k, u256* x, u256* y) {
  jac p;
  int invalid;
  sd_curve_sum(table, k, &p, &invalid);
  jac_to_affine(&p, inv_secp(p.z), invalid, x, y);
}

/* ============================================================================================
 * Midstates of the six tagged messages: tag, suffix, header. Everything before the block that
 * holds the nonce (header bytes 76 to 79) is compressed once.
 * ========================================================================================== */

typedef struct {
  u64 sha3_512[25]; /* after the first 72-byte block */
  u64 sha3_384[25]; /* after the first 104-byte block */
  u64 sha512[8];    /* after the first 128-byte block */
  u32 ripemd160[5]; /* after two 64-byte blocks */
  u32 blake2s[8];   /* after two 64-byte blocks */
  u64 blake2b[8];   /* after one 128-byte block */
} sd_mid;

/* Message s (tag, suffix, header) into buf; returns its length. */
DEVICE_FN u32 sd_message(u8* buf, int s, const u8* header) {
  const u32 t = kyv_tag(buf, s);
  for (u32 i = 0; i < 80; ++i) {
    buf[t + i] = header[i];
  }
  return t + 80;
}

DEVICE_FN void sd_absorb(u64* a, const u8* msg, u32 from, u32 to) {
  for (u32 i = from; i < to; ++i) {
    a[(i - from) / 8] ^= (u64)msg[i] << (8 * ((i - from) % 8));
  }
}

/* SHA-3 from the state after the first `rate` bytes; the rest fits one block. */
DEVICE_FN void sd_sha3_finish(const u64* mid, const u8* msg, u32 len, u32 outlen, u8* out) {
  const u32 rate = 200 - 2 * outlen;
  u64 a[25];
  for (int i = 0; i < 25; ++i) {
    a[i] = mid[i];
  }
  sd_absorb(a, msg, rate, len);
  const u32 pos = len - rate;
  a[pos / 8] ^= (u64)0x06 << (8 * (pos % 8));
  a[(rate - 1) / 8] ^= (u64)0x80 << (8 * ((rate - 1) % 8));
  keccakf(a);
  for (u32 i = 0; i < outlen; ++i) {
    out[i] = (u8)(a[i / 8] >> (8 * (i % 8)));
  }
}

DEVICE_BIG void sd_mid_init(const u8* header, sd_mid* mid) {
  u8 msg[KYV_DOMAIN_LEN + KYV_SUFFIX_WIDTH + 80];
  for (int i = 0; i < 25; ++i) {
    mid->sha3_512[i] = 0;
    mid->sha3_384[i] = 0;
  }
  sd_message(msg, 0, header);
  sd_absorb(mid->sha3_512, msg, 0, 72);
  keccakf(mid->sha3_512);
  sd_message(msg, 1, header);
  sd_absorb(mid->sha3_384, msg, 0, 104);
  keccakf(mid->sha3_384);
  sd_message(msg, 2, header);
  for (int i = 0; i < 8; ++i) {
    mid->sha512[i] = KYV_SHA512_IV[i];
  }
  sha512_block(mid->sha512, msg);
  sd_message(msg, 3, header);
  mid->ripemd160[0] = 0x67452301u;
  mid->ripemd160[1] = 0xefcdab89u;
  mid->ripemd160[2] = 0x98badcfeu;
  mid->ripemd160[3] = 0x10325476u;
  mid->ripemd160[4] = 0xc3d2e1f0u;
  ripemd160_block(mid->ripemd160, msg);
  ripemd160_block(mid->ripemd160, msg + 64);
  sd_message(msg, 4, header);
  for (int i = 0; i < 8; ++i) {
    mid->blake2s[i] = KYV_BLAKE2S_IV[i];
  }
  mid->blake2s[0] ^= 0x01010000u ^ 32u;
  mid->blake2s[6] ^= (u32)KYV_PERSON_S[0] | ((u32)KYV_PERSON_S[1] << 8) |
                     ((u32)KYV_PERSON_S[2] << 16) | ((u32)KYV_PERSON_S[3] << 24);
  mid->blake2s[7] ^= (u32)KYV_PERSON_S[4] | ((u32)KYV_PERSON_S[5] << 8) |
                     ((u32)KYV_PERSON_S[6] << 16) | ((u32)KYV_PERSON_S[7] << 24);
  blake2s_block(mid->blake2s, msg, 64, 0);
  blake2s_block(mid->blake2s, msg + 64, 128, 0);
  sd_message(msg, 5, header);
  for (int i = 0; i < 8; ++i) {
    mid->blake2b[i] = KYV_SHA512_IV[i];
  }
  mid->blake2b[0] ^= 0x01010000UL ^ 64UL;
  u64 p0 = 0, p1 = 0;
  for (int i = 7; i >= 0; --i) {
    p0 = (p0 << 8) | KYV_PERSON_B[i];
    p1 = (p1 << 8) | KYV_PERSON_B[8 + i];
  }
  mid->blake2b[6] ^= p0;
  mid->blake2b[7] ^= p1;
  blake2b_block(mid->blake2b, msg, 128, 0);
}

/* The SHA3-512 digest of the header from the midstate: KYVMix's input. */
DEVICE_BIG void sd_mid_pre(const sd_mid* mid, const u8* header, u8* digest) {
  u8 msg[KYV_DOMAIN_LEN + KYV_SUFFIX_WIDTH + 80];
  const u32 len = sd_message(msg, 0, header);
  sd_sha3_finish(mid->sha3_512, msg, len, 64, digest);
}

/* The other five digests from the midstate, then the final SHA3-256 with the mix. */
DEVICE_BIG void sd_mid_fin(const sd_mid* mid, const u8* header, const u8* mix, u8* out) {
  kyv_parts parts;
  u8 msg[KYV_DOMAIN_LEN + KYV_SUFFIX_WIDTH + 80];
  u8 block[128];
  u32 len = sd_message(msg, 1, header);
  sd_sha3_finish(mid->sha3_384, msg, len, 48, parts.sha3_384);

  len = sd_message(msg, 2, header);
  {
    u64 h[8];
    for (int i = 0; i < 8; ++i) {
      h[i] = mid->sha512[i];
    }
    for (u32 i = 0; i < 128; ++i) {
      block[i] = 128 + i < len ? msg[128 + i] : (128 + i == len ? 0x80 : 0);
    }
    store_be64(block + 120, (u64)len << 3);
    sha512_block(h, block);
    for (int i = 0; i < 8; ++i) {
      store_be64(parts.sha512 + 8 * i, h[i]);
    }
  }

  len = sd_message(msg, 3, header);
  {
    u32 h[5];
    for (int i = 0; i < 5; ++i) {
      h[i] = mid->ripemd160[i];
    }
    for (u32 i = 0; i < 64; ++i) {
      block[i] = 128 + i < len ? msg[128 + i] : (128 + i == len ? 0x80 : 0);
    }
    const u64 bits = (u64)len << 3;
    for (int i = 0; i < 8; ++i) {
      block[56 + i] = (u8)(bits >> (8 * i));
    }
    ripemd160_block(h, block);
    for (int i = 0; i < 20; ++i) {
      parts.ripemd160[i] = (u8)(h[i / 4] >> (8 * (i % 4)));
    }
  }

  len = sd_message(msg, 4, header);
  {
    u32 h[8];
    for (int i = 0; i < 8; ++i) {
      h[i] = mid->blake2s[i];
    }
    for (u32 i = 0; i < 64; ++i) {
      block[i] = 128 + i < len ? msg[128 + i] : 0;
    }
    blake2s_block(h, block, len, 1);
    for (int i = 0; i < 32; ++i) {
      parts.blake2s[i] = (u8)(h[i / 4] >> (8 * (i % 4)));
    }
  }

  len = sd_message(msg, 5, header);
  {
    u64 h[8];
    for (int i = 0; i < 8; ++i) {
      h[i] = mid->blake2b[i];
    }
    for (u32 i = 0; i < 128; ++i) {
      block[i] = 128 + i < len ? msg[128 + i] : 0;
    }
    blake2b_block(h, block, len, 1);
    for (int i = 0; i < 64; ++i) {
      parts.blake2b[i] = (u8)(h[i / 8] >> (8 * (i % 8)));
    }
  }
  kyvhash_fin(&parts, mix, out);
}

/* ============================================================================================
 * KYVMix of 16 inputs in lockstep.
 * ========================================================================================== */

/* Expansion and stages 1 and 2 of one input, and the stage-3 start values. */
DEVICE_BIG void sd_s12(GLOBAL const u64* tables, const u8* in, u256* h1, u256* h2) {
  kyv_expansion m;
  kyv_expand(in, &m);
  u64 c[8];
  for (int k = 0; k < 8; ++k) {
    c[k] = m.m64[k] ^ KYV_BASE[k];
  }
  kyvmix_s1(tables, &m, c);
  u128 f[4];
  kyvmix_s2(tables, &m, c, f);
  *h1 = mk256(f[2].v[0], f[2].v[1], f[0].v[0], f[0].v[1]);
  *h2 = mk256(f[3].v[0], f[3].v[1], f[1].v[0], f[1].v[1]);
}

/* Stage 3 for the 16 inputs: per step the powers and four curve sums of every input, one field
 * inversion for all 64 points, then every input's new values. `in` holds the inputs (their
 * expansion is made again each step rather than kept: 23 words an input). */
DEVICE_BIG void sd_s3(GLOBAL const u64* tables, const u8* in, u256* h1, u256* h2) {
  GLOBAL const u64* curves = tables + KYV_TABLE_CURVE;
  jac pt[SD_LANES][4];
  int invalid[SD_LANES][4];
  u256 a1[SD_LANES], a2[SD_LANES], j1s[SD_LANES], prefix[SD_LANES];
  for (int i = 0; i < 16; ++i) {
    for (int l = 0; l < SD_LANES; ++l) {
      kyv_expansion m;
      kyv_expand(in + 64 * l, &m);
      const u256 x1 = h1[l], x2 = h2[l];
      KYVMIX_S3_FRONT(i, x1, x2, m.m256[48 + i - 41]);
      /* What the new values take besides the points. */
      a2[l] = add256(add256(x1, gamma256(j1, j3)), maj256(j2, j3, j4));
      a1[l] =
          add256(add256(beta256(j2), gamma256(j3, j4)), Sig1_256(mulmod256(j1, j2, KYV_M256_C)));
      j1s[l] = j1;
      const u256 k[4] = {x1, x2, j1, j3};
      for (int c = 0; c < 4; ++c) {
        sd_curve_sum(curves + (u64)c * SD_POINTS * 8, k[c], &pt[l][c], &invalid[l][c]);
      }
      const u256 z = fmul(fmul(pt[l][0].z, pt[l][1].z), fmul(pt[l][2].z, pt[l][3].z));
      prefix[l] = l == 0 ? z : fmul(prefix[l - 1], z);
    }
    u256 t = inv_secp(prefix[SD_LANES - 1]);
    for (int l = SD_LANES - 1; l >= 0; --l) {
      const jac* p = pt[l];
      const u256 p01 = fmul(p[0].z, p[1].z);
      const u256 p012 = fmul(p01, p[2].z);
      /* t is the inverse of prefix[l]; u the inverse of this input's four Z. */
      u256 u = l > 0 ? fmul(t, prefix[l - 1]) : t;
      if (l > 0) {
        t = fmul(t, fmul(p012, p[3].z));
      }
      u256 zi[4];
      zi[3] = fmul(u, p012);
      u = fmul(u, p[3].z);
      zi[2] = fmul(u, p01);
      u = fmul(u, p[2].z);
      zi[1] = fmul(u, p[0].z);
      zi[0] = fmul(u, p[1].z);
      u256 j[8];
      for (int c = 0; c < 4; ++c) {
        jac_to_affine(&p[c], zi[c], invalid[l][c], &j[2 * c], &j[2 * c + 1]);
      }
      /* j[0..7] are j5 ... j12 of the step. */
      h2[l] = add256(add256(a2[l], j[0]),
                     add256(add256(j[3], ch256(j1s[l], j[1], j[2])), add256(beta256(j[5]), j[6])));
      h1[l] = add256(add256(a1[l], maj256(j[2], j[1], j[0])), add256(Sig0_256(j[4]), j[7]));
    }
  }
}

/* Stage 4 for the 16 inputs, one inversion modulo 2^256 - 36113 a step for all of them (a zero
 * value has the inverse 0 and takes no part in the product); then the 32 output bytes each. */
DEVICE_BIG void sd_s4(GLOBAL const u64* tables, u256* u1, u256* u2, u8* mix) {
  GLOBAL const u64* pow256 = tables + KYV_TABLE_POW256;
  u256 k1[SD_LANES], k2[SD_LANES], prefix[SD_LANES];
  const u256 one = mk256(1, 0, 0, 0);
  for (int i = 0; i < 64; ++i) {
    for (int l = 0; l < SD_LANES; ++l) {
      s4_pre(pow256, u1[l], u2[l], &k1[l], &k2[l]);
      const u256 v = norm256(k2[l], KYV_F256_C);
      const u256 z = is_zero256(v) ? one : v;
      prefix[l] = l == 0 ? z : mulmod256(prefix[l - 1], z, KYV_F256_C);
    }
    u256 t = inv_f256(prefix[SD_LANES - 1]);
    for (int l = SD_LANES - 1; l >= 0; --l) {
      const u256 v = norm256(k2[l], KYV_F256_C);
      const int zero = is_zero256(v);
      const u256 inv = l > 0 ? mulmod256(t, prefix[l - 1], KYV_F256_C) : t;
      if (l > 0 && !zero) {
        t = mulmod256(t, v, KYV_F256_C);
      }
      s4_post(i, k1[l], k2[l], zero ? mk256(0, 0, 0, 0) : inv, &u1[l], &u2[l]);
    }
  }
  for (int l = 0; l < SD_LANES; ++l) {
    mix_out(u1[l], u2[l], mix + 32 * l);
  }
}

/* ============================================================================================
 * Entry points.
 * ========================================================================================== */

KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvhash_scan(GLOBAL const u64* RESTRICT tables, GLOBAL const u8* header76, u32 start_nonce,
                 u32 nonce_count, GLOBAL const u64* target, GLOBAL u32* hits, u32 max_hits) {
  const u32 base = GLOBAL_ID() * SD_LANES;
  u8 header[80];
  GLOAD_BYTES(header, header76, 76);
  for (int i = 76; i < 80; ++i) {
    header[i] = 0;
  }
  sd_mid mid;
  sd_mid_init(header, &mid);
  u8 in[SD_LANES * 64];
  u256 u1[SD_LANES], u2[SD_LANES];
  for (int l = 0; l < SD_LANES; ++l) {
    const u32 nonce = start_nonce + base + (u32)l;
    for (int i = 0; i < 4; ++i) {
      header[76 + i] = (u8)(nonce >> (8 * i));
    }
    sd_mid_pre(&mid, header, in + 64 * l);
    sd_s12(tables, in + 64 * l, &u1[l], &u2[l]);
    SD_BARRIER();
  }
  sd_s3(tables, in, u1, u2);
  u8* mix = in; /* the inputs are done with */
  sd_s4(tables, u1, u2, mix);
  for (int l = 0; l < SD_LANES; ++l) {
    const u32 index = base + (u32)l;
    const u32 nonce = start_nonce + index;
    for (int i = 0; i < 4; ++i) {
      header[76 + i] = (u8)(nonce >> (8 * i));
    }
    u8 hash[32];
    sd_mid_fin(&mid, header, mix + 32 * l, hash);
    /* Lanes past the launch's count hash too but record nothing. */
    if (meets_target(hash, target) && index < nonce_count && index >= base) {
      record_hit(nonce, hits, max_hits);
    }
  }
}

KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvhash_batch(GLOBAL const u64* RESTRICT tables, GLOBAL const u8* in, u32 count,
                  GLOBAL u8* out) {
  const u64 base = (u64)GLOBAL_ID() * SD_LANES;
  u8 data[SD_LANES * 64];
  u256 u1[SD_LANES], u2[SD_LANES];
  u8 header[80];
  sd_mid mid;
  for (int l = 0; l < SD_LANES; ++l) {
    /* Lanes past the list hash the last header (or zeros) and write nothing. */
    const u64 index = base + (u64)l < count ? base + (u64)l : (u64)count - 1;
    for (int i = 0; i < 80; ++i) {
      header[i] = count > 0 ? in[index * 80 + i] : 0;
    }
    sd_mid_init(header, &mid);
    sd_mid_pre(&mid, header, data + 64 * l);
    sd_s12(tables, data + 64 * l, &u1[l], &u2[l]);
    SD_BARRIER();
  }
  sd_s3(tables, data, u1, u2);
  u8* mix = data;
  sd_s4(tables, u1, u2, mix);
  for (int l = 0; l < SD_LANES; ++l) {
    const u64 index = base + (u64)l;
    if (index >= count) {
      break;
    }
    GLOAD_BYTES(header, in + index * 80, 80);
    sd_mid_init(header, &mid);
    u8 hash[32];
    sd_mid_fin(&mid, header, mix + 32 * l, hash);
    for (int i = 0; i < 32; ++i) {
      out[index * 32 + i] = hash[i];
    }
  }
}
