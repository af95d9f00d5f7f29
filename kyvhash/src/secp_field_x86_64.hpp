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

// The end of the baseline forms. On entry t0..t3 plus rdx·2^256 (rdx below 2^34) is the value
// after the first fold; rax, t4..t7 and `spare` are free. Second fold: that word times C,
// below 2^67, into the two low limbs. A carry out of the top then leaves a value below 2^68,
// to which C adds without a further carry out. Last, r >= p exactly when r + C carries out,
// and then r + C (mod 2^256) is r − p.
#define KYV_SECP_FINISH(spare) \
  "movq %%rdx, %%rax\n\t" \
  "movabsq %[C], %[t4]\n\t" \
  "mulq %[t4]\n\t" \
  "addq %%rax, %[t0]\n\t" \
  "adcq %%rdx, %[t1]\n\t" \
  "adcq $0, %[t2]\n\t" \
  "adcq $0, %[t3]\n\t" \
  "sbbq %%rax, %%rax\n\t" \
  "andq %[t4], %%rax\n\t" \
  "addq %%rax, %[t0]\n\t" \
  "adcq $0, %[t1]\n\t" \
  "adcq $0, %[t2]\n\t" \
  "adcq $0, %[t3]\n\t" \
  "movq %[t0], %[t5]\n\t" \
  "movq %[t1], %[t6]\n\t" \
  "movq %[t2], %[t7]\n\t" \
  "movq %[t3], %[" spare "]\n\t" \
  "addq %[t4], %[t5]\n\t" \
  "adcq $0, %[t6]\n\t" \
  "adcq $0, %[t7]\n\t" \
  "adcq $0, %[" spare "]\n\t" \
  "cmovcq %[t5], %[t0]\n\t" \
  "cmovcq %[t6], %[t1]\n\t" \
  "cmovcq %[t7], %[t2]\n\t" \
  "cmovcq %[" spare "], %[t3]\n\t"

[[nodiscard]] inline Fe mul_x86(const Fe& a, const Fe& b) {
  KYV_UINT_ASM_MUL4_BASELINE(KYV_SECP_FINISH("a"))
}
[[nodiscard]] inline Fe sqr_x86(const Fe& a) {
  KYV_UINT_ASM_SQR4_BASELINE(KYV_SECP_FINISH("a"))
}

// The end of the BMI2/ADX forms: the body and first fold are the 4-limb `Mod` products' own
// (uint.hpp), which leave t0..t3 plus hi·2^256 with hi below 2^34 and rdx = C. With v = hi·C
// (two limbs, below 2^67) the residue is t + v when t + v < p, else t + v − p; and t + v >= p
// exactly when t + v + C carries out of 2^256, whose low 256 bits are then t + v − p (below
// 2^68, so canonical). So t + v and t + (hi + 1)·C are formed side by side and the carry of
// the second picks one. `zero` names the register free besides lo, hi and rdx.
#define KYV_SECP_FINISH_MULX(zero) \
  "leaq 1(%[hi]), %[lo]\n\t" \
  "mulxq %[hi], %[t4], %[t5]\n\t" \
  "mulxq %[lo], %[t6], %[t7]\n\t" \
  "movq %[t0], %[lo]\n\t" \
  "movq %[t1], %[hi]\n\t" \
  "movq %[t2], %[" zero "]\n\t" \
  "movq %[t3], %%rdx\n\t" \
  "addq %[t4], %[lo]\n\t" \
  "adcq %[t5], %[hi]\n\t" \
  "adcq $0, %[" zero "]\n\t" \
  "adcq $0, %%rdx\n\t" \
  "addq %[t6], %[t0]\n\t" \
  "adcq %[t7], %[t1]\n\t" \
  "adcq $0, %[t2]\n\t" \
  "adcq $0, %[t3]\n\t" \
  "cmovncq %[lo], %[t0]\n\t" \
  "cmovncq %[hi], %[t1]\n\t" \
  "cmovncq %[" zero "], %[t2]\n\t" \
  "cmovncq %%rdx, %[t3]\n\t"

// With BMI2 and ADX (processors `best_path` names): mulx with the carry chains of adcx and
// adox, as for the library's other 4-limb products.
[[nodiscard]] inline Fe mul_bmi2_adx(const Fe& a, const Fe& b) {
  KYV_UINT_ASM_MUL4_MULX(KYV_SECP_FINISH_MULX("a"))
}
[[nodiscard]] inline Fe sqr_bmi2_adx(const Fe& a) {
  KYV_UINT_ASM_SQR4_MULX(KYV_SECP_FINISH_MULX("z"))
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
// clang-format on

}  // namespace kyv::detail::secp
