/* ============================================================================================
 * The secp256k1 reduction of the rows with the carry flag (the signed-digit modules, and the
 * hash modules' machine code for the architectures whose ptxas folds that flag well): the fold
 * on to word 7, its rare carry and the canonical test as carry chains.
 * ========================================================================================== */

DEVICE_FN void reduce8_secp(const u32* t, u32* r) {
  u64 up = secp8_asm(t, r);
  if (up != 0) {
    KYV_RARE(3);
    /* 2^256 = 2^32 + 977 modulo p: one carry chain. */
    addc8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32));
  }
  /* r >= p is rare: the test alone is one carry chain, the subtraction runs only then. */
  if (over8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32)) != 0) {
    addc8_asm(r, (u32)KYV_SECP_C, (u32)(KYV_SECP_C >> 32));
  }
}
