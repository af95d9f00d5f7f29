/* ============================================================================================
 * The canonical test of the two row forms (plain sums and the carry flag): a carry chain, the
 * subtraction only when it is needed.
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
