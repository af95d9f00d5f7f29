/* ============================================================================================
 * Standard hashes, one-shot over private buffers.
 * ========================================================================================== */

CONST_ARR u64 KYV_KECCAK_RC[24] = {
    0x0000000000000001UL, 0x0000000000008082UL, 0x800000000000808aUL, 0x8000000080008000UL,
    0x000000000000808bUL, 0x0000000080000001UL, 0x8000000080008081UL, 0x8000000000008009UL,
    0x000000000000008aUL, 0x0000000000000088UL, 0x0000000080008009UL, 0x000000008000000aUL,
    0x000000008000808bUL, 0x800000000000008bUL, 0x8000000000008089UL, 0x8000000000008003UL,
    0x8000000000008002UL, 0x8000000000000080UL, 0x000000000000800aUL, 0x800000008000000aUL,
    0x8000000080008081UL, 0x8000000000008080UL, 0x0000000080000001UL, 0x8000000080008008UL};
/* Rho rotations and pi lane order, one cycle through the 24 lanes after lane 1. */
CONST_ARR u8 KYV_KECCAK_ROT[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                   27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
CONST_ARR u8 KYV_KECCAK_LANE[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                    15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

DEVICE_BIG void keccakf(u64* a) {
  for (int round = 0; round < 24; ++round) {
    u64 c[5];
    for (int x = 0; x < 5; ++x) {
      c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    }
    for (int x = 0; x < 5; ++x) {
      const u64 d = c[(x + 4) % 5] ^ rol64(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) {
        a[y + x] ^= d;
      }
    }
    u64 carried = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = KYV_KECCAK_LANE[i];
      const u64 next = a[j];
      a[j] = rol64(carried, KYV_KECCAK_ROT[i]);
      carried = next;
    }
    for (int y = 0; y < 25; y += 5) {
      u64 r[5];
      for (int x = 0; x < 5; ++x) {
        r[x] = a[y + x];
      }
      for (int x = 0; x < 5; ++x) {
        a[y + x] = r[x] ^ (~r[(x + 1) % 5] & r[(x + 2) % 5]);
      }
    }
    a[0] ^= KYV_KECCAK_RC[round];
  }
}

/* SHA-3 with `outlen` output bytes (rate 200 - 2 outlen). */
DEVICE_BIG void sha3(const u8* msg, u32 len, u32 outlen, u8* out) {
  u64 a[25];
  for (int i = 0; i < 25; ++i) {
    a[i] = 0;
  }
  const u32 rate = 200 - 2 * outlen;
  u32 pos = 0;
  for (u32 i = 0; i < len; ++i) {
    a[pos / 8] ^= (u64)msg[i] << (8 * (pos % 8));
    if (++pos == rate) {
      keccakf(a);
      pos = 0;
    }
  }
  a[pos / 8] ^= (u64)0x06 << (8 * (pos % 8));
  a[(rate - 1) / 8] ^= (u64)0x80 << (8 * ((rate - 1) % 8));
  keccakf(a);
  for (u32 i = 0; i < outlen; ++i) {
    out[i] = (u8)(a[i / 8] >> (8 * (i % 8)));
  }
}

CONST_ARR u64 KYV_SHA512_K[80] = {
    0x428a2f98d728ae22UL, 0x7137449123ef65cdUL, 0xb5c0fbcfec4d3b2fUL, 0xe9b5dba58189dbbcUL,
    0x3956c25bf348b538UL, 0x59f111f1b605d019UL, 0x923f82a4af194f9bUL, 0xab1c5ed5da6d8118UL,
    0xd807aa98a3030242UL, 0x12835b0145706fbeUL, 0x243185be4ee4b28cUL, 0x550c7dc3d5ffb4e2UL,
    0x72be5d74f27b896fUL, 0x80deb1fe3b1696b1UL, 0x9bdc06a725c71235UL, 0xc19bf174cf692694UL,
    0xe49b69c19ef14ad2UL, 0xefbe4786384f25e3UL, 0x0fc19dc68b8cd5b5UL, 0x240ca1cc77ac9c65UL,
    0x2de92c6f592b0275UL, 0x4a7484aa6ea6e483UL, 0x5cb0a9dcbd41fbd4UL, 0x76f988da831153b5UL,
    0x983e5152ee66dfabUL, 0xa831c66d2db43210UL, 0xb00327c898fb213fUL, 0xbf597fc7beef0ee4UL,
    0xc6e00bf33da88fc2UL, 0xd5a79147930aa725UL, 0x06ca6351e003826fUL, 0x142929670a0e6e70UL,
    0x27b70a8546d22ffcUL, 0x2e1b21385c26c926UL, 0x4d2c6dfc5ac42aedUL, 0x53380d139d95b3dfUL,
    0x650a73548baf63deUL, 0x766a0abb3c77b2a8UL, 0x81c2c92e47edaee6UL, 0x92722c851482353bUL,
    0xa2bfe8a14cf10364UL, 0xa81a664bbc423001UL, 0xc24b8b70d0f89791UL, 0xc76c51a30654be30UL,
    0xd192e819d6ef5218UL, 0xd69906245565a910UL, 0xf40e35855771202aUL, 0x106aa07032bbd1b8UL,
    0x19a4c116b8d2d0c8UL, 0x1e376c085141ab53UL, 0x2748774cdf8eeb99UL, 0x34b0bcb5e19b48a8UL,
    0x391c0cb3c5c95a63UL, 0x4ed8aa4ae3418acbUL, 0x5b9cca4f7763e373UL, 0x682e6ff3d6b2b8a3UL,
    0x748f82ee5defb2fcUL, 0x78a5636f43172f60UL, 0x84c87814a1f0ab72UL, 0x8cc702081a6439ecUL,
    0x90befffa23631e28UL, 0xa4506cebde82bde9UL, 0xbef9a3f7b2c67915UL, 0xc67178f2e372532bUL,
    0xca273eceea26619cUL, 0xd186b8c721c0c207UL, 0xeada7dd6cde0eb1eUL, 0xf57d4f7fee6ed178UL,
    0x06f067aa72176fbaUL, 0x0a637dc5a2c898a6UL, 0x113f9804bef90daeUL, 0x1b710b35131c471bUL,
    0x28db77f523047d84UL, 0x32caab7b40c72493UL, 0x3c9ebe0a15c9bebcUL, 0x431d67c49c100d4cUL,
    0x4cc5d4becb3e42b6UL, 0x597f299cfc657e2aUL, 0x5fcb6fab3ad6faecUL, 0x6c44198c4a475817UL};
/* SHA-512's initial value; BLAKE2b's is the same (RFC 7693). */
CONST_ARR u64 KYV_SHA512_IV[8] = {0x6a09e667f3bcc908UL, 0xbb67ae8584caa73bUL, 0x3c6ef372fe94f82bUL,
                                  0xa54ff53a5f1d36f1UL, 0x510e527fade682d1UL, 0x9b05688c2b3e6c1fUL,
                                  0x1f83d9abfb41bd6bUL, 0x5be0cd19137e2179UL};

/* Words of bytes by their 32-bit halves: a shift or an or of 32 bits is half the work of one of
 * 64, and the halves join or split for free. */
DEVICE_FN u32 load_be32(const u8* p) {
  return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}
DEVICE_FN u32 load_le32(const u8* p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}
DEVICE_FN u64 load_be64(const u8* p) {
  return kyv_join64(load_be32(p + 4), load_be32(p));
}
DEVICE_FN void store_be64(u8* p, u64 x) {
  u32 lo, hi;
  kyv_split64(x, &lo, &hi);
  for (int i = 0; i < 4; ++i) {
    p[i] = (u8)(hi >> (24 - 8 * i));
    p[4 + i] = (u8)(lo >> (24 - 8 * i));
  }
}
DEVICE_FN u64 load_le64(const u8* p) {
  return kyv_join64(load_le32(p), load_le32(p + 4));
}
DEVICE_FN u32 ror32(u32 x, u32 n) {
  return (x >> n) | (x << ((32 - n) & 31));
}
DEVICE_FN u32 rol32(u32 x, u32 n) {
  return ror32(x, (32 - n) & 31);
}

DEVICE_BIG void sha512_block(u64* h, const u8* block) {
  u64 w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = load_be64(block + 8 * t);
  }
  for (int t = 16; t < 80; ++t) {
    const u64 s0 = ror64(w[t - 15], 1) ^ ror64(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const u64 s1 = ror64(w[t - 2], 19) ^ ror64(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  u64 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 80; ++t) {
    const u64 t1 = hh + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + ((e & f) ^ (~e & g)) +
                   KYV_SHA512_K[t] + w[t];
    const u64 t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

/* SHA-512 of len bytes (below 2^61), at most two final blocks. */
DEVICE_BIG void sha512(const u8* msg, u32 len, u8* out) {
  u64 h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = KYV_SHA512_IV[i];
  }
  u32 off = 0;
  for (; len - off >= 128; off += 128) {
    sha512_block(h, msg + off);
  }
  u8 block[256];
  const u32 rest = len - off;
  for (u32 i = 0; i < 256; ++i) {
    block[i] = i < rest ? msg[off + i] : (i == rest ? 0x80 : 0);
  }
  const u32 blocks = rest + 17 > 128 ? 2 : 1;
  store_be64(block + 128 * blocks - 8, (u64)len << 3);
  for (u32 b = 0; b < blocks; ++b) {
    sha512_block(h, block + 128 * b);
  }
  for (int i = 0; i < 8; ++i) {
    store_be64(out + 8 * i, h[i]);
  }
}

CONST_ARR u8 KYV_RMD_WORD[160] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15,
    3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,  2,  7,  0,  6,  13, 11,
    5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15, 14, 5,  6,  2,  4,  0,  5,  9,  7,
    12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13, 5,  14, 7,  0,  9,  2,  11, 4,  13, 6,  15, 8,
    1,  10, 3,  12, 6,  11, 3,  7,  0,  13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,  15, 5,  1,
    3,  7,  14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12,
    2,  13, 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
CONST_ARR u8 KYV_RMD_ROT[160] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,  7,
    15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12,
    7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6,
    8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6,  8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11,
    14, 14, 12, 6,  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15,
    11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,
    12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
CONST_ARR u32 KYV_RMD_K[10] = {0x00000000u, 0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xa953fd4eu,
                               0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x7a6d76e9u, 0x00000000u};

DEVICE_FN u32 rmd_f(int group, u32 x, u32 y, u32 z) {
  switch (group) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    case 3:
      return (x & z) | (y & ~z);
    default:
      return x ^ (y | ~z);
  }
}

DEVICE_BIG void ripemd160_block(u32* h, const u8* block) {
  u32 x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = load_le32(block + 4 * i);
  }
  u32 line[2][5];
  for (int side = 0; side < 2; ++side) {
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int j = 0; j < 80; ++j) {
      const int group = j / 16;
      const int f = side == 0 ? group : 4 - group;
      const u32 t = rol32(a + rmd_f(f, b, c, d) + x[KYV_RMD_WORD[80 * side + j]] +
                              KYV_RMD_K[5 * side + group],
                          KYV_RMD_ROT[80 * side + j]) +
                    e;
      a = e;
      e = d;
      d = rol32(c, 10);
      c = b;
      b = t;
    }
    line[side][0] = a;
    line[side][1] = b;
    line[side][2] = c;
    line[side][3] = d;
    line[side][4] = e;
  }
  const u32 t = h[1] + line[0][2] + line[1][3];
  h[1] = h[2] + line[0][3] + line[1][4];
  h[2] = h[3] + line[0][4] + line[1][0];
  h[3] = h[4] + line[0][0] + line[1][1];
  h[4] = h[0] + line[0][1] + line[1][2];
  h[0] = t;
}

DEVICE_BIG void ripemd160(const u8* msg, u32 len, u8* out) {
  u32 h[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
  u32 off = 0;
  for (; len - off >= 64; off += 64) {
    ripemd160_block(h, msg + off);
  }
  u8 block[128];
  const u32 rest = len - off;
  for (u32 i = 0; i < 128; ++i) {
    block[i] = i < rest ? msg[off + i] : (i == rest ? 0x80 : 0);
  }
  const u32 blocks = rest + 9 > 64 ? 2 : 1;
  const u64 bits = (u64)len << 3;
  for (int i = 0; i < 8; ++i) {
    block[64 * blocks - 8 + i] = (u8)(bits >> (8 * i));
  }
  for (u32 b = 0; b < blocks; ++b) {
    ripemd160_block(h, block + 64 * b);
  }
  for (int i = 0; i < 20; ++i) {
    out[i] = (u8)(h[i / 4] >> (8 * (i % 4)));
  }
}

CONST_ARR u8 KYV_BLAKE2_SIGMA[160] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 14, 10, 4,  8,  9,  15, 13,
    6,  1,  12, 0,  2,  11, 7,  5,  3,  11, 8,  12, 0,  5,  2,  15, 13, 10, 14, 3,  6,  7,  1,
    9,  4,  7,  9,  3,  1,  13, 12, 11, 14, 2,  6,  5,  10, 4,  0,  15, 8,  9,  0,  5,  7,  2,
    4,  10, 15, 14, 1,  11, 12, 6,  8,  3,  13, 2,  12, 6,  10, 0,  11, 8,  3,  4,  13, 7,  5,
    15, 14, 1,  9,  12, 5,  1,  15, 14, 13, 4,  10, 0,  7,  6,  3,  9,  2,  8,  11, 13, 11, 7,
    14, 12, 1,  3,  9,  5,  0,  15, 4,  8,  6,  2,  10, 6,  15, 14, 9,  11, 3,  0,  8,  12, 2,
    13, 7,  1,  4,  10, 5,  10, 2,  8,  4,  7,  6,  1,  5,  15, 11, 9,  14, 3,  12, 13, 0};
CONST_ARR u32 KYV_BLAKE2S_IV[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                   0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

DEVICE_BIG void blake2s_block(u32* h, const u8* block, u64 counter, int last) {
  u32 m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = load_le32(block + 4 * i);
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = KYV_BLAKE2S_IV[i];
  }
  v[12] ^= (u32)counter;
  v[13] ^= (u32)(counter >> 32);
  if (last) {
    v[14] = ~v[14];
  }
  for (int round = 0; round < 10; ++round) {
    CONST_PTR const u8* s = KYV_BLAKE2_SIGMA + 16 * round;
    for (int i = 0; i < 8; ++i) {
      const int a = i < 4 ? i : i - 4;
      const int b = i < 4 ? 4 + i : 4 + (i - 3) % 4;
      const int c = i < 4 ? 8 + i : 8 + (i - 2) % 4;
      const int d = i < 4 ? 12 + i : 12 + (i - 1) % 4;
      v[a] = v[a] + v[b] + m[s[2 * i]];
      v[d] = ror32(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = ror32(v[b] ^ v[c], 12);
      v[a] = v[a] + v[b] + m[s[2 * i + 1]];
      v[d] = ror32(v[d] ^ v[a], 8);
      v[c] = v[c] + v[d];
      v[b] = ror32(v[b] ^ v[c], 7);
    }
  }
  for (int i = 0; i < 8; ++i) {
    h[i] ^= v[i] ^ v[i + 8];
  }
}

/* BLAKE2s-256, unkeyed, with an 8-byte personalisation; len > 0. */
DEVICE_BIG void blake2s(CONST_PTR const u8* person, const u8* msg, u32 len, u8* out) {
  u32 h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = KYV_BLAKE2S_IV[i];
  }
  h[0] ^= 0x01010000u ^ 32u;
  h[6] ^= (u32)person[0] | ((u32)person[1] << 8) | ((u32)person[2] << 16) | ((u32)person[3] << 24);
  h[7] ^= (u32)person[4] | ((u32)person[5] << 8) | ((u32)person[6] << 16) | ((u32)person[7] << 24);
  u32 off = 0;
  for (; len - off > 64; off += 64) {
    blake2s_block(h, msg + off, off + 64, 0);
  }
  u8 block[64];
  for (u32 i = 0; i < 64; ++i) {
    block[i] = off + i < len ? msg[off + i] : 0;
  }
  blake2s_block(h, block, len, 1);
  for (int i = 0; i < 32; ++i) {
    out[i] = (u8)(h[i / 4] >> (8 * (i % 4)));
  }
}

DEVICE_BIG void blake2b_block(u64* h, const u8* block, u64 counter, int last) {
  u64 m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = load_le64(block + 8 * i);
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = KYV_SHA512_IV[i];
  }
  v[12] ^= counter;
  if (last) {
    v[14] = ~v[14];
  }
  for (int round = 0; round < 12; ++round) {
    CONST_PTR const u8* s = KYV_BLAKE2_SIGMA + 16 * (round % 10);
    for (int i = 0; i < 8; ++i) {
      const int a = i < 4 ? i : i - 4;
      const int b = i < 4 ? 4 + i : 4 + (i - 3) % 4;
      const int c = i < 4 ? 8 + i : 8 + (i - 2) % 4;
      const int d = i < 4 ? 12 + i : 12 + (i - 1) % 4;
      v[a] = v[a] + v[b] + m[s[2 * i]];
      v[d] = ror64(v[d] ^ v[a], 32);
      v[c] = v[c] + v[d];
      v[b] = ror64(v[b] ^ v[c], 24);
      v[a] = v[a] + v[b] + m[s[2 * i + 1]];
      v[d] = ror64(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = ror64(v[b] ^ v[c], 63);
    }
  }
  for (int i = 0; i < 8; ++i) {
    h[i] ^= v[i] ^ v[i + 8];
  }
}

/* BLAKE2b-512, unkeyed, with a 16-byte personalisation; len > 0. */
DEVICE_BIG void blake2b(CONST_PTR const u8* person, const u8* msg, u32 len, u8* out) {
  u64 h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = KYV_SHA512_IV[i];
  }
  h[0] ^= 0x01010000UL ^ 64UL;
  u64 p0 = 0, p1 = 0;
  for (int i = 7; i >= 0; --i) {
    p0 = (p0 << 8) | person[i];
    p1 = (p1 << 8) | person[8 + i];
  }
  h[6] ^= p0;
  h[7] ^= p1;
  u32 off = 0;
  for (; len - off > 128; off += 128) {
    blake2b_block(h, msg + off, off + 128, 0);
  }
  u8 block[128];
  for (u32 i = 0; i < 128; ++i) {
    block[i] = off + i < len ? msg[off + i] : 0;
  }
  blake2b_block(h, block, len, 1);
  for (int i = 0; i < 64; ++i) {
    out[i] = (u8)(h[i / 8] >> (8 * (i % 8)));
  }
}
