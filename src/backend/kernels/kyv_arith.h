/* The arithmetic whose bodies differ by build form: the carry chains of the additions, the
 * products and squares on 32-bit words, the folds and reductions of those products, and the
 * field's sum and difference. Every form defines each of these once; kyvhash.cl picks the files
 * of the build's form (kyv_arith_*.cl), and the rest of the kernel is written against this
 * interface alone.
 *
 * Words: n is 2, 4 or 8 32-bit words, least significant first; t holds 2n words. C is the
 * modulus's constant: p = 2^(32n) - C with C < 2^16, or the secp256k1 prime (C = KYV_SECP_C,
 * n = 8). Lazy values are any value of the width congruent modulo p; canonical ones lie in
 * [0, p).
 */
#ifndef KYV_ARITH_H
#define KYV_ARITH_H

/* a + b modulo 2^128 and 2^256. */
DEVICE_FN u128 add128(u128 a, u128 b);
DEVICE_FN u256 add256(u256 a, u256 b);

/* r made canonical in place: n words, C of up to 64 bits (two words for secp256k1). */
DEVICE_FN void norm_w(u32* r, int n, u64 C);
/* The 2n-word product and square. */
DEVICE_FN void mul_w(const u32* a, const u32* b, u32* t, int n);
DEVICE_FN void sqr_w(const u32* a, u32* t, int n);
/* The same product, the 8-word one by halves where the form has it (48 multiplies instead of 64
 * for about 17 more additions): for the loops whose multiply pipe has the more work. */
DEVICE_FN void mul_w_halves(const u32* a, const u32* b, u32* t, int n);
/* Lazy fold of 2n words to n words congruent modulo 2^(32n) - C, C < 2^16: returns a rare carry
 * that fold_fix adds back. */
DEVICE_FN u32 fold_small_w(const u32* t, u32* r, int n, u64 C);
DEVICE_FN void fold_fix(u32* r, int n, u32 c, u64 C);
/* Canonical reduction of 16 words modulo the secp256k1 prime. */
DEVICE_FN void reduce8_secp(const u32* t, u32* r);

/* The secp256k1 field's sum (canonical operands, canonical result) and difference (a canonical,
 * b any value below 2^256; canonical result). */
DEVICE_FN u256 fadd(u256 a, u256 b);
DEVICE_FN u256 fsub(u256 a, u256 b);
/* The field's product and square below 2^256 but not always below p (canonical where the form
 * keeps every product so), any operands: for a value that only feeds more products. */
DEVICE_FN u256 fmul_lazy(u256 a, u256 b);
DEVICE_FN u256 fsq_lazy(u256 a);
/* k reduced modulo the group order n once (k < 2^256 < 2n). */
DEVICE_FN u256 reduce_n(u256 k);

/* Each form also defines KYV_FIELD_LAZY: 1 where fmul_lazy and fsq_lazy leave the canonical
 * test out, so the point sums take the formulas that suit lazy products, else 0. */

#endif /* KYV_ARITH_H */
