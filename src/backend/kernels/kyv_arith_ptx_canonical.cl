/* ============================================================================================
 * The folds and the field's sum and difference of the two assembly forms that keep every value
 * canonical (the rows with the carry flag, the split products): the fold by any C < 2^16, and
 * one carry chain for a + b, one for the test a + b + C (the mask of either carry out takes C
 * off, adds 2^256 - p, without a branch), and for a - b, C off once more when that borrowed.
 * ========================================================================================== */

DEVICE_FN u32 fold_small_w(const u32* t, u32* r, int n, u64 C) {
  return fold_word1_w(t, r, n, C);
}
DEVICE_FN void fold_fix(u32* r, int n, u32 c, u64 C) {
  fold_fix_chain(r, n, c, C, 0);
}

DEVICE_FN u256 fadd(u256 a, u256 b) {
  u256 r;
  fadd4w_asm(a.v, b.v, r.v, KYV_SECP_C);
  return r;
}
DEVICE_FN u256 fsub(u256 a, u256 b) {
  u256 r;
  fsub4w_asm(a.v, b.v, r.v, KYV_SECP_C);
  return r;
}
