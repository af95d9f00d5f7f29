/* ============================================================================================
 * The reductions of the two row forms (plain sums and the carry flag): the canonical test and
 * the lazy fold's rare end as carry chains, the work beyond the test only when it is needed.
 * ========================================================================================== */

DEVICE_FN void norm_w(u32* r, int n, u64 C) {
  /* r >= p is rare: the test alone is one carry chain, the subtraction (C added) runs only
   * then. */
  const u32 c0 = (u32)C, c1 = (u32)(C >> 32);
  if (n == 8) {
    if (over8_asm(r, c0, c1) != 0) {
      addc8_asm(r, c0, c1);
    }
  } else if (n == 4) {
    if (over4_asm(r, c0, c1) != 0) {
      addc4_asm(r, c0, c1);
    }
  } else if (over2_asm(r, c0, c1) != 0) {
    addc2_asm(r, c0, c1);
  }
}

DEVICE_FN void reduce_small_w(const u32* t, u32* r, int n, u64 C) {
  /* The lazy fold, its rare carry added back, then the canonical test. */
  const u32 c = fold_small_w(t, r, n, C);
  if (c != 0) {
    fold_fix(r, n, c, C);
  }
  norm_w(r, n, C);
}
