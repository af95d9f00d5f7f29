/* ============================================================================================
 * The portable canonical test and secp256k1 reduction, in plain C: the portable form's, and the
 * split products' (whose module, short of registers, keeps them).
 * ========================================================================================== */

DEVICE_FN void norm_w(u32* r, int n, u64 C) {
  u32 y[8];
  u64 c = C;
  for (int i = 0; i < n; ++i) {
    const u64 s = (u64)r[i] + (c & 0xffffffffUL);
    y[i] = (u32)s;
    c = (c >> 32) + (s >> 32);
  }
  if (c != 0) {
    for (int i = 0; i < n; ++i) {
      r[i] = y[i];
    }
  }
}

/* hi * (2^32 + 977) is hi * 977 plus hi one word up; the fold runs on to word 7, then the
 * canonical test. */
DEVICE_FN void reduce8_secp(const u32* t, u32* r) {
  u64 c = 0;
  for (int i = 0; i < 8; ++i) {
    u64 s = (u64)t[8 + i] * 977UL + t[i] + c;
    c = s >> 32;
    s = (s & 0xffffffffUL) + (i > 0 ? t[8 + i - 1] : (u32)0);
    r[i] = (u32)s;
    c += s >> 32;
  }
  c += t[15];
  /* c < 2^34: fold c * 977 into r0, c's low word and the product's high part into r1, c's
   * high bits into r2. */
  const u64 m = c * 977UL;
  u64 s = (u64)r[0] + (m & 0xffffffffUL);
  r[0] = (u32)s;
  s = (u64)r[1] + (m >> 32) + (c & 0xffffffffUL) + (s >> 32);
  r[1] = (u32)s;
  s = (u64)r[2] + (c >> 32) + (s >> 32);
  r[2] = (u32)s;
  u64 up = s >> 32;
  for (int i = 3; i < 8; ++i) {
    s = (u64)r[i] + up;
    r[i] = (u32)s;
    up = s >> 32;
  }
  if (up != 0) {
    KYV_RARE(3);
    u64 v = (u64)r[0] + 977UL;
    r[0] = (u32)v;
    v = (u64)r[1] + 1UL + (v >> 32);
    r[1] = (u32)v;
    up = v >> 32;
    for (int i = 2; i < 8; ++i) {
      v = (u64)r[i] + up;
      r[i] = (u32)v;
      up = v >> 32;
    }
  }
  norm_w(r, 8, KYV_SECP_C);
}
