/* ============================================================================================
 * Entry points.
 * ========================================================================================== */

/* The hit test and record of every scan kernel (outside the guard below, as the signed-digit
 * kernels have their own scan): a nonce is a hit where its hash, read as a little-endian number,
 * is at most the target (limbs least significant first). hits[0] counts every hit, hits[1 ...]
 * keeps the first max_hits. */
DEVICE_FN int meets_target(const u8* hash, GLOBAL const u64* target) {
  for (int i = 3; i >= 0; --i) {
    const u64 h = load_le64(hash + 8 * i);
    if (h != target[i]) {
      return h < target[i];
    }
  }
  return 1;
}
DEVICE_FN void record_hit(u32 nonce, GLOBAL u32* hits, u32 max_hits) {
  const u32 idx = ATOMIC_INC_U32(&hits[0]);
  if (idx < max_hits) {
    hits[idx + 1] = nonce;
  }
}

#if !defined(KYV_BUILD_ONLY)

/* One nonce a work item. */
KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvhash_scan(GLOBAL const u64* RESTRICT tables, GLOBAL const u8* header76, u32 start_nonce,
                 u32 nonce_count, GLOBAL const u64* target, GLOBAL u32* hits, u32 max_hits) {
  const u32 gid = GLOBAL_ID();
  if (gid >= nonce_count) {
    return;
  }
  const u32 nonce = start_nonce + gid;
  u8 header[80];
  GLOAD_BYTES(header, header76, 76);
  for (int i = 0; i < 4; ++i) {
    header[76 + i] = (u8)(nonce >> (8 * i));
  }
  u8 hash[32];
  kyvhash80(tables, header, hash);
  if (meets_target(hash, target)) {
    record_hit(nonce, hits, max_hits);
  }
}

KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvhash_batch(GLOBAL const u64* RESTRICT tables, GLOBAL const u8* in, u32 count,
                  GLOBAL u8* out) {
  const u32 gid = GLOBAL_ID();
  if (gid >= count) {
    return;
  }
  u8 header[80];
  GLOAD_BYTES(header, in + (u64)gid * 80, 80);
  u8 hash[32];
  kyvhash80(tables, header, hash);
  for (int i = 0; i < 32; ++i) {
    out[(u64)gid * 32 + i] = hash[i];
  }
}

KERNEL_FN void KYV_LAUNCH_BOUNDS(64, KYV_MIN_BLOCKS)
    kyvmix_batch(GLOBAL const u64* RESTRICT tables, GLOBAL const u8* in, u32 count,
                 GLOBAL u8* out) {
  const u32 gid = GLOBAL_ID();
  if (gid >= count) {
    return;
  }
  u8 data[64];
  GLOAD_BYTES(data, in + (u64)gid * 64, 64);
  u8 mix[32];
  kyvmix512(tables, data, mix);
  for (int i = 0; i < 32; ++i) {
    out[(u64)gid * 32 + i] = mix[i];
  }
}

#endif /* !KYV_BUILD_ONLY */

#if defined(KYV_BUILD_ONLY) || defined(KYV_WITH_BUILDER)

/* Entries b * B (b = 1 ... count) of one row, stretches of whole runs a work item, one field
 * inversion a run. The counts are 64-bit, so no launch size overflows them. The equal-point
 * case of the addition occurs (work item 0 adds B to 1 * B), so the exact doubling stays. */
KERNEL_FN void kyvhash_build_row(GLOBAL u64* row, GLOBAL const u64* RESTRICT base, u32 count) {
  const u64 R = KYV_BUILD_RUN;
  const u64 runs = ((u64)count + R - 1) / R;
  const u64 threads = GLOBAL_SIZE();
  const u64 stretch = (runs + threads - 1) / threads * R;
  const u64 first = 1 + (u64)GLOBAL_ID() * stretch;
  if (stretch == 0 || first > count) {
    return;
  }
  const u64 last = (u64)count - first < stretch ? (u64)count : first + stretch - 1;
  const u256 bx = gload256(base), by = gload256(base + 4);

  jac p;
  p.x = mk256(0, 0, 0, 0);
  p.y = mk256(0, 0, 0, 0);
  p.z = mk256(1, 0, 0, 0);
  p.inf = 1;
  for (int bit = 31; bit >= 0; --bit) {
    if (!p.inf) {
      jac_double(&p);
    }
    if ((first >> bit) & 1) {
      jac_add_affine(&p, bx, by);
    }
  }

  for (u64 b0 = first;; b0 += R) {
    const u64 left = last - b0 + 1;
    const int n = (int)(left < R ? left : R);
    u256 xs[KYV_BUILD_RUN], ys[KYV_BUILD_RUN], zs[KYV_BUILD_RUN], acc[KYV_BUILD_RUN];
    for (int j = 0; j < n; ++j) {
      xs[j] = p.x;
      ys[j] = p.y;
      zs[j] = p.z;
      acc[j] = j == 0 ? p.z : fmul(acc[j - 1], p.z);
      if (b0 + (u64)j != last) {
        jac_add_affine(&p, bx, by);
      }
    }
    u256 inv = inv_secp(acc[n - 1]);
    for (int j = n - 1; j >= 0; --j) {
      const u256 zi = j > 0 ? fmul(inv, acc[j - 1]) : inv;
      if (j > 0) {
        inv = fmul(inv, zs[j]);
      }
      const u256 z2 = fsq(zi);
      const u256 x = fmul(xs[j], z2);
      const u256 y = fmul(ys[j], fmul(z2, zi));
      GLOBAL u64* e = row + 8 * (b0 - 1 + (u64)j);
      for (int w = 0; w < 4; ++w) {
        e[w] = x.v[w];
        e[4 + w] = y.v[w];
      }
    }
    if (last - b0 < R) {
      break;
    }
  }
}

#endif /* KYV_BUILD_ONLY || KYV_WITH_BUILDER */
