// The secp256k1 field's product and squaring as x86-64 instruction chains, on the bodies of
// the 4-limb Mod products (uint_asm_x86_64.hpp). Included by secp_field.hpp only, where it
// picks this file or secp_field_portable.hpp.
#pragma once

namespace kyv::detail::secp {

// The product and `reduce` as x86-64 instruction chains, the carries kept in the flags (the
// compiler's code for the same steps moves them through registers and the stack). The bodies
// and first folds are the 4-limb `Mod` products' own (uint.hpp); only the ends differ, since
// C is 33 bits: only mov takes it as an immediate, so each product by it loads it into a
// register.
// clang-format off

// The ends of both forms, after the first fold has left t0..t3 plus hi·2^256 with hi below
// 2^34: t + hi·C, with hi·C below 2^67, is formed at once and is canonical but in two cases,
// each so rare (about 2^−190 and 2^−64 of random products) that a branch for them costs less
// than working both out every time:
// - a carry out of 2^256: the value is then the low 256 bits plus C, below 2^68;
// - a top limb of all ones, the only way to reach p: r >= p exactly when r + C carries out,
//   and then r + C (mod 2^256) is r − p.
// `c` names the register holding C, t4..t7 are free.
#define KYV_SECP_RARE_ENDS(c) \
  "jc 2f\n\t" \
  "cmpq $-1, %[t3]\n\t" \
  "jne 3f\n\t" \
  "movq %[t0], %[t4]\n\t" \
  "movq %[t1], %[t5]\n\t" \
  "movq %[t2], %[t6]\n\t" \
  "movq %[t3], %[t7]\n\t" \
  "addq " c ", %[t4]\n\t" \
  "adcq $0, %[t5]\n\t" \
  "adcq $0, %[t6]\n\t" \
  "adcq $0, %[t7]\n\t" \
  "cmovcq %[t4], %[t0]\n\t" \
  "cmovcq %[t5], %[t1]\n\t" \
  "cmovcq %[t6], %[t2]\n\t" \
  "cmovcq %[t7], %[t3]\n\t" \
  "jmp 3f\n" \
  "2:\n\t" \
  "addq " c ", %[t0]\n\t" \
  "adcq $0, %[t1]\n" \
  "3:\n\t"

// The end of the baseline forms. On entry rdx holds hi; rax and t4..t7 are free.
#define KYV_SECP_FINISH(spare) \
  "movq %%rdx, %%rax\n\t" \
  "movabsq %[C], %[" spare "]\n\t" \
  "mulq %[" spare "]\n\t" \
  "addq %%rax, %[t0]\n\t" \
  "adcq %%rdx, %[t1]\n\t" \
  "adcq $0, %[t2]\n\t" \
  "adcq $0, %[t3]\n\t" \
  KYV_SECP_RARE_ENDS("%[" spare "]")

[[nodiscard]] inline Fe mul_x86(const Fe& a, const Fe& b) {
  KYV_UINT_ASM_MUL4_BASELINE(KYV_SECP_FINISH("a"))
}
[[nodiscard]] inline Fe sqr_x86(const Fe& a) {
  KYV_UINT_ASM_SQR4_BASELINE(KYV_SECP_FINISH("a"))
}

// The end of the BMI2/ADX forms: the body and first fold are the 4-limb `Mod` products' own
// (uint.hpp), which leave hi in its register and rdx = C; lo is free.
#define KYV_SECP_FINISH_MULX \
  "mulxq %[hi], %[lo], %[hi]\n\t" \
  "addq %[lo], %[t0]\n\t" \
  "adcq %[hi], %[t1]\n\t" \
  "adcq $0, %[t2]\n\t" \
  "adcq $0, %[t3]\n\t" \
  KYV_SECP_RARE_ENDS("%%rdx")

// With BMI2 and ADX (processors `best_path` names): mulx with the carry chains of adcx and
// adox, as for the library's other 4-limb products.
[[nodiscard]] inline Fe mul_bmi2_adx(const Fe& a, const Fe& b) {
  KYV_UINT_ASM_MUL4_MULX(KYV_SECP_FINISH_MULX)
}
[[nodiscard]] inline Fe sqr_bmi2_adx(const Fe& a) {
  KYV_UINT_ASM_SQR4_MULX(KYV_SECP_FINISH_MULX)
}
// The forms path P names.
template <Path P>
[[nodiscard]] inline Fe mul_form(const Fe& a, const Fe& b) {
  return scalar_path(P) == Path::bmi2_adx ? mul_bmi2_adx(a, b) : mul_x86(a, b);
}
template <Path P>
[[nodiscard]] inline Fe sqr_form(const Fe& a) {
  return scalar_path(P) == Path::bmi2_adx ? sqr_bmi2_adx(a) : sqr_x86(a);
}

#undef KYV_SECP_FINISH_MULX
#undef KYV_SECP_FINISH
#undef KYV_SECP_RARE_ENDS
// clang-format on

}  // namespace kyv::detail::secp
