/* ============================================================================================
 * The secp256k1 field: elements canonical at every step.
 * ========================================================================================== */

/* A difference a - b + p still below 0 (b at p or above, from a lazy product), taken modulo
 * 2^256, with p added once more: r - C modulo 2^256, which cannot borrow out again. Out of line:
 * inlined into every difference's rare end, it cost the sm_75 stage-3 code a spill. */
DEVICE_BIG u256 fsub_c(u256 r) {
  u64 k = KYV_SECP_C;
  for (int i = 0; i < 4; ++i) {
    const u64 w = r.v[i];
    r.v[i] = w - k;
    k = w < k ? 1UL : 0UL;
  }
  return r;
}
DEVICE_FN u256 fmul(u256 a, u256 b) {
  return mulmod256(a, b, KYV_SECP_C);
}
DEVICE_FN u256 fsq(u256 a) {
  return sqrmod256(a, KYV_SECP_C);
}
