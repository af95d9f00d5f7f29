// The 4-limb modular products as x86-64 instruction chains, for Mod<4, C> (uint.hpp) and the
// secp256k1 field (secp_field.hpp), which shares their bodies; and the 1- and 2-limb products
// of the 64- and 128-bit power chains. Included through uint_asm.hpp only, in compilations that
// leave the 13 general registers the 4-limb chains need.
#pragma once

#include <cstdint>

namespace kyv::detail::uint_asm {

// Mod takes these forms instead of its portable code (outside constant evaluation).
inline constexpr bool available = true;

// The end of every 4-limb form. On entry t0..t3 plus hi·2^256 (hi <= C) is the value after the
// first fold, and t4..t7 and lo are free. With v = hi·C < 2^32, the residue is t + v when
// t + v < p, else t + v - p, and t + v >= p exactly when t + v + C carries out of 2^256, in
// which case that sum's low 256 bits are t + v - p. So both sums are formed side by side and
// the carry of the second picks one: the second fold, the carry of 2^256 and the conditional
// subtraction in one step.
#define KYV_UINT_ASM_FINISH      \
  "leaq 1(%[hi]), %[lo]\n\t"     \
  "imulq %[C], %[hi], %[hi]\n\t" \
  "imulq %[C], %[lo], %[lo]\n\t" \
  "movq %[t0], %[t4]\n\t"        \
  "addq %[hi], %[t4]\n\t"        \
  "movq %[t1], %[t5]\n\t"        \
  "adcq $0, %[t5]\n\t"           \
  "movq %[t2], %[t6]\n\t"        \
  "adcq $0, %[t6]\n\t"           \
  "movq %[t3], %[t7]\n\t"        \
  "adcq $0, %[t7]\n\t"           \
  "addq %[lo], %[t0]\n\t"        \
  "adcq $0, %[t1]\n\t"           \
  "adcq $0, %[t2]\n\t"           \
  "adcq $0, %[t3]\n\t"           \
  "cmovncq %[t4], %[t0]\n\t"     \
  "cmovncq %[t5], %[t1]\n\t"     \
  "cmovncq %[t6], %[t2]\n\t"     \
  "cmovncq %[t7], %[t3]\n\t"

// The congruent end as the chains take it: the second fold, t0 += v with v = hi·C < 2^32, and
// the carry of that sum left in CF for carry_up. t0 carries out about once in 2^32 products, so
// carry_up's ripple through t1..t3 is a branch that is as good as never taken, in place of
// seven instructions on every product.
#define KYV_UINT_ASM_FINISH_LOW  \
  "imulq %[C], %[hi], %[hi]\n\t" \
  "addq %[hi], %[t0]\n\t"

// The rest of KYV_UINT_ASM_FINISH_LOW's end: a carry out of t0 ripples up, and where it leaves
// the top one C more (2^256 ≡ C), after which the value is below 2^32 + C and cannot carry
// again. Below 2^256 and congruent to the product; no conditional subtraction.
template <std::uint64_t C>
[[nodiscard, KYV_FORCE_INLINE]] inline UInt<4> carry_up(bool carry, std::uint64_t t0,
                                                        std::uint64_t t1, std::uint64_t t2,
                                                        std::uint64_t t3) {
  if (carry) [[unlikely]] {
    const bool top = ++t1 == 0 && ++t2 == 0 && ++t3 == 0;
    t0 += top ? C : 0;
  }
  return UInt<4>{{t0, t1, t2, t3}};
}

// The first fold with BMI2 and ADX: t0..t3 += C·t4..t7, the low halves on the CF chain, the
// high halves on the OF chain; the top word ends in hi.
#define KYV_UINT_ASM_FOLD_MULX(zero) \
  "movq %[C], %%rdx\n\t"             \
  "xorl %k[" zero "], %k[" zero      \
  "]\n\t"                            \
  "mulxq %[t4], %[lo], %[hi]\n\t"    \
  "adcxq %[lo], %[t0]\n\t"           \
  "adoxq %[hi], %[t1]\n\t"           \
  "mulxq %[t5], %[lo], %[hi]\n\t"    \
  "adcxq %[lo], %[t1]\n\t"           \
  "adoxq %[hi], %[t2]\n\t"           \
  "mulxq %[t6], %[lo], %[hi]\n\t"    \
  "adcxq %[lo], %[t2]\n\t"           \
  "adoxq %[hi], %[t3]\n\t"           \
  "mulxq %[t7], %[lo], %[hi]\n\t"    \
  "adcxq %[lo], %[t3]\n\t"           \
  "adoxq %[" zero                    \
  "], %[hi]\n\t"                     \
  "adcxq %[" zero "], %[hi]\n\t"

// With BMI2 and ADX: row-wise products whose low and high halves ride two independent carry
// chains (CF through adcx, OF through adox), mulx leaving the flags alone; then the folds.
// Only for processors that have both extensions (`best_path`); the assembler takes the
// instructions whatever the compiler targets.
// Each row clears its new top limb, which also clears both carry flags; the pointer to a is
// free once the product is formed and serves as the fold's zero. Thirteen registers in all,
// so that builds keeping a frame pointer still have one to spare.
// The body is a macro, its end named by `finish`, for the factors `a` and `b` and the fold
// constant `C` in scope: the secp256k1 field's product shares all of it but the end (its C is
// 33 bits, an immediate only for mov). Each body's _CORE form stops before the return and
// takes further outputs (the congruent end's carry flag).
// clang-format off
#define KYV_UINT_ASM_MUL4_MULX_CORE(finish, ...) \
    std::uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, rdx; \
    const std::uint64_t* pa = a.v.data(); \
    asm("movq 0(%[a]), %%rdx\n\t" \
        "mulxq 0(%[b]), %[t0], %[t1]\n\t" \
        "mulxq 8(%[b]), %[lo], %[t2]\n\t" \
        "addq %[lo], %[t1]\n\t" \
        "mulxq 16(%[b]), %[lo], %[t3]\n\t" \
        "adcq %[lo], %[t2]\n\t" \
        "mulxq 24(%[b]), %[lo], %[t4]\n\t" \
        "adcq %[lo], %[t3]\n\t" \
        "adcq $0, %[t4]\n\t" \
        "movq 8(%[a]), %%rdx\n\t" \
        "xorl %k[t5], %k[t5]\n\t" \
        "mulxq 0(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t1]\n\t" \
        "adoxq %[hi], %[t2]\n\t" \
        "mulxq 8(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t2]\n\t" \
        "adoxq %[hi], %[t3]\n\t" \
        "mulxq 16(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t3]\n\t" \
        "adoxq %[hi], %[t4]\n\t" \
        "mulxq 24(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t4]\n\t" \
        "adoxq %[hi], %[t5]\n\t" \
        "adcq $0, %[t5]\n\t" \
        "movq 16(%[a]), %%rdx\n\t" \
        "xorl %k[t6], %k[t6]\n\t" \
        "mulxq 0(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t2]\n\t" \
        "adoxq %[hi], %[t3]\n\t" \
        "mulxq 8(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t3]\n\t" \
        "adoxq %[hi], %[t4]\n\t" \
        "mulxq 16(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t4]\n\t" \
        "adoxq %[hi], %[t5]\n\t" \
        "mulxq 24(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t5]\n\t" \
        "adoxq %[hi], %[t6]\n\t" \
        "adcq $0, %[t6]\n\t" \
        "movq 24(%[a]), %%rdx\n\t" \
        "xorl %k[t7], %k[t7]\n\t" \
        "mulxq 0(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t3]\n\t" \
        "adoxq %[hi], %[t4]\n\t" \
        "mulxq 8(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t4]\n\t" \
        "adoxq %[hi], %[t5]\n\t" \
        "mulxq 16(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t5]\n\t" \
        "adoxq %[hi], %[t6]\n\t" \
        "mulxq 24(%[b]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t6]\n\t" \
        "adoxq %[hi], %[t7]\n\t" \
        "adcq $0, %[t7]\n\t" KYV_UINT_ASM_FOLD_MULX("a") finish \
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), \
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), \
          "=&d"(rdx), [a] "+r"(pa) __VA_OPT__(,) __VA_ARGS__ \
        : [b] "r"(b.v.data()), [C] "i"(C), "m"(a.v), "m"(b.v) \
        : "cc");
#define KYV_UINT_ASM_MUL4_MULX(finish) \
    KYV_UINT_ASM_MUL4_MULX_CORE(finish) \
    return UInt<4>{{t0, t1, t2, t3}};
// clang-format on
template <std::uint64_t C, bool Canonical>
[[nodiscard]] inline UInt<4> mul4_bmi2_adx(const UInt<4>& a, const UInt<4>& b) {
  if constexpr (Canonical) {
    KYV_UINT_ASM_MUL4_MULX(KYV_UINT_ASM_FINISH)
  } else {
    bool carry;
    KYV_UINT_ASM_MUL4_MULX_CORE(KYV_UINT_ASM_FINISH_LOW, "=@ccc"(carry))
    return carry_up<C>(carry, t0, t1, t2, t3);
  }
}

// Squaring with BMI2 and ADX: the six cross products, then one pass that doubles them on the
// CF chain (adcx of a limb with itself) while the four diagonal squares enter on the OF
// chain; ten multiplications instead of 16, then the folds.
// The body as for the product: shared with the secp256k1 field's squaring.
// clang-format off
#define KYV_UINT_ASM_SQR4_MULX_CORE(finish, ...) \
    std::uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, z, rdx; \
    asm("movq 0(%[a]), %%rdx\n\t" \
        "mulxq 8(%[a]), %[t1], %[t2]\n\t" \
        "mulxq 16(%[a]), %[lo], %[t3]\n\t" \
        "mulxq 24(%[a]), %[hi], %[t4]\n\t" \
        "addq %[lo], %[t2]\n\t" \
        "adcq %[hi], %[t3]\n\t" \
        "adcq $0, %[t4]\n\t" \
        "movq 8(%[a]), %%rdx\n\t" \
        "xorl %k[z], %k[z]\n\t" \
        "mulxq 16(%[a]), %[lo], %[hi]\n\t" \
        "adcxq %[lo], %[t3]\n\t" \
        "adoxq %[hi], %[t4]\n\t" \
        "mulxq 24(%[a]), %[lo], %[t5]\n\t" \
        "adcxq %[lo], %[t4]\n\t" \
        "adoxq %[z], %[t5]\n\t" \
        "adcxq %[z], %[t5]\n\t" \
        "movq 16(%[a]), %%rdx\n\t" \
        "mulxq 24(%[a]), %[lo], %[t6]\n\t" \
        "addq %[lo], %[t5]\n\t" \
        "adcq $0, %[t6]\n\t" \
        "movq 0(%[a]), %%rdx\n\t" \
        "xorl %k[z], %k[z]\n\t" \
        "mulxq %%rdx, %[t0], %[hi]\n\t" \
        "adcxq %[t1], %[t1]\n\t" \
        "adoxq %[hi], %[t1]\n\t" \
        "movq 8(%[a]), %%rdx\n\t" \
        "mulxq %%rdx, %[lo], %[hi]\n\t" \
        "adcxq %[t2], %[t2]\n\t" \
        "adoxq %[lo], %[t2]\n\t" \
        "adcxq %[t3], %[t3]\n\t" \
        "adoxq %[hi], %[t3]\n\t" \
        "movq 16(%[a]), %%rdx\n\t" \
        "mulxq %%rdx, %[lo], %[hi]\n\t" \
        "adcxq %[t4], %[t4]\n\t" \
        "adoxq %[lo], %[t4]\n\t" \
        "adcxq %[t5], %[t5]\n\t" \
        "adoxq %[hi], %[t5]\n\t" \
        "movq 24(%[a]), %%rdx\n\t" \
        "mulxq %%rdx, %[lo], %[t7]\n\t" \
        "adcxq %[t6], %[t6]\n\t" \
        "adoxq %[lo], %[t6]\n\t" \
        "adcxq %[z], %[t7]\n\t" \
        "adoxq %[z], %[t7]\n\t" KYV_UINT_ASM_FOLD_MULX("z") finish \
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), \
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), \
          [z] "=&r"(z), "=&d"(rdx) __VA_OPT__(,) __VA_ARGS__ \
        : [a] "r"(a.v.data()), [C] "i"(C), "m"(a.v) \
        : "cc");
#define KYV_UINT_ASM_SQR4_MULX(finish) \
    KYV_UINT_ASM_SQR4_MULX_CORE(finish) \
    return UInt<4>{{t0, t1, t2, t3}};
// clang-format on
template <std::uint64_t C, bool Canonical>
[[nodiscard]] inline UInt<4> sqr4_bmi2_adx(const UInt<4>& a) {
  if constexpr (Canonical) {
    KYV_UINT_ASM_SQR4_MULX(KYV_UINT_ASM_FINISH)
  } else {
    bool carry;
    KYV_UINT_ASM_SQR4_MULX_CORE(KYV_UINT_ASM_FINISH_LOW, "=@ccc"(carry))
    return carry_up<C>(carry, t0, t1, t2, t3);
  }
}
// The first fold without BMI2: t0..t3 += C·t4..t7 with mul, whose high halves wait in the
// three scratch registers named; the top word ends in rdx (hi), rax (lo) is free. Also the
// secp256k1 field's first fold, whose C needs mov's 64-bit immediate (as does the mulx fold's).
#define KYV_UINT_ASM_FOLD_MUL(s1, s2, s3) \
  "movq %[C], %%rax\n\t"                  \
  "mulq %[t4]\n\t"                        \
  "movq %%rax, %[t4]\n\t"                 \
  "movq %%rdx, %[" s1                     \
  "]\n\t"                                 \
  "movq %[C], %%rax\n\t"                  \
  "mulq %[t5]\n\t"                        \
  "movq %%rax, %[t5]\n\t"                 \
  "movq %%rdx, %[" s2                     \
  "]\n\t"                                 \
  "movq %[C], %%rax\n\t"                  \
  "mulq %[t6]\n\t"                        \
  "movq %%rax, %[t6]\n\t"                 \
  "movq %%rdx, %[" s3                     \
  "]\n\t"                                 \
  "movq %[C], %%rax\n\t"                  \
  "mulq %[t7]\n\t"                        \
  "addq %[t4], %[t0]\n\t"                 \
  "adcq %[t5], %[t1]\n\t"                 \
  "adcq %[t6], %[t2]\n\t"                 \
  "adcq %%rax, %[t3]\n\t"                 \
  "adcq $0, %%rdx\n\t"                    \
  "addq %[" s1                            \
  "], %[t1]\n\t"                          \
  "adcq %[" s2                            \
  "], %[t2]\n\t"                          \
  "adcq %[" s3                            \
  "], %[t3]\n\t"                          \
  "adcq $0, %%rdx\n\t"

// The 4-limb product as one x86-64 instruction chain: column-wise products summed into a
// rolling three-register accumulator that ends up as the eight product limbs, then the two
// folds and the conditional subtraction with the carries kept in the flags. The compiler's
// own code for the same steps spills the 128-bit intermediates. The operand pointers are free
// once the product is formed and serve as scratch.
// The body is a macro, its end named by `finish`, as for the BMI2/ADX forms: the secp256k1
// field's baseline product shares all of it but the end. After the first fold the top word is
// in hi (rdx); lo (rax), a, b, x2 and t4..t7 are free.
// clang-format off
#define KYV_UINT_ASM_MUL4_BASELINE_CORE(finish, ...) \
    std::uint64_t t0, t1, t2, t3, t4, t5, t6, t7, x2, lo, hi; \
    const std::uint64_t* pa = a.v.data(); \
    const std::uint64_t* pb = b.v.data(); \
    asm("xorl %k[t0], %k[t0]\n\t" \
        "xorl %k[t1], %k[t1]\n\t" \
        "xorl %k[t2], %k[t2]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq 0(%[b])\n\t" \
        "addq %%rax, %[t0]\n\t" \
        "adcq %%rdx, %[t1]\n\t" \
        "adcq $0, %[t2]\n\t" \
        "xorl %k[t3], %k[t3]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq 8(%[b])\n\t" \
        "addq %%rax, %[t1]\n\t" \
        "adcq %%rdx, %[t2]\n\t" \
        "adcq $0, %[t3]\n\t" \
        "movq 8(%[a]), %%rax\n\t" \
        "mulq 0(%[b])\n\t" \
        "addq %%rax, %[t1]\n\t" \
        "adcq %%rdx, %[t2]\n\t" \
        "adcq $0, %[t3]\n\t" \
        "xorl %k[t4], %k[t4]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq 16(%[b])\n\t" \
        "addq %%rax, %[t2]\n\t" \
        "adcq %%rdx, %[t3]\n\t" \
        "adcq $0, %[t4]\n\t" \
        "movq 8(%[a]), %%rax\n\t" \
        "mulq 8(%[b])\n\t" \
        "addq %%rax, %[t2]\n\t" \
        "adcq %%rdx, %[t3]\n\t" \
        "adcq $0, %[t4]\n\t" \
        "movq 16(%[a]), %%rax\n\t" \
        "mulq 0(%[b])\n\t" \
        "addq %%rax, %[t2]\n\t" \
        "adcq %%rdx, %[t3]\n\t" \
        "adcq $0, %[t4]\n\t" \
        "xorl %k[t5], %k[t5]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq 24(%[b])\n\t" \
        "addq %%rax, %[t3]\n\t" \
        "adcq %%rdx, %[t4]\n\t" \
        "adcq $0, %[t5]\n\t" \
        "movq 8(%[a]), %%rax\n\t" \
        "mulq 16(%[b])\n\t" \
        "addq %%rax, %[t3]\n\t" \
        "adcq %%rdx, %[t4]\n\t" \
        "adcq $0, %[t5]\n\t" \
        "movq 16(%[a]), %%rax\n\t" \
        "mulq 8(%[b])\n\t" \
        "addq %%rax, %[t3]\n\t" \
        "adcq %%rdx, %[t4]\n\t" \
        "adcq $0, %[t5]\n\t" \
        "movq 24(%[a]), %%rax\n\t" \
        "mulq 0(%[b])\n\t" \
        "addq %%rax, %[t3]\n\t" \
        "adcq %%rdx, %[t4]\n\t" \
        "adcq $0, %[t5]\n\t" \
        "xorl %k[t6], %k[t6]\n\t" \
        "movq 8(%[a]), %%rax\n\t" \
        "mulq 24(%[b])\n\t" \
        "addq %%rax, %[t4]\n\t" \
        "adcq %%rdx, %[t5]\n\t" \
        "adcq $0, %[t6]\n\t" \
        "movq 16(%[a]), %%rax\n\t" \
        "mulq 16(%[b])\n\t" \
        "addq %%rax, %[t4]\n\t" \
        "adcq %%rdx, %[t5]\n\t" \
        "adcq $0, %[t6]\n\t" \
        "movq 24(%[a]), %%rax\n\t" \
        "mulq 8(%[b])\n\t" \
        "addq %%rax, %[t4]\n\t" \
        "adcq %%rdx, %[t5]\n\t" \
        "adcq $0, %[t6]\n\t" \
        "xorl %k[t7], %k[t7]\n\t" \
        "movq 16(%[a]), %%rax\n\t" \
        "mulq 24(%[b])\n\t" \
        "addq %%rax, %[t5]\n\t" \
        "adcq %%rdx, %[t6]\n\t" \
        "adcq $0, %[t7]\n\t" \
        "movq 24(%[a]), %%rax\n\t" \
        "mulq 16(%[b])\n\t" \
        "addq %%rax, %[t5]\n\t" \
        "adcq %%rdx, %[t6]\n\t" \
        "adcq $0, %[t7]\n\t" \
        "movq 24(%[a]), %%rax\n\t" \
        "mulq 24(%[b])\n\t" \
        "addq %%rax, %[t6]\n\t" \
        "adcq %%rdx, %[t7]\n\t" KYV_UINT_ASM_FOLD_MUL("a", "b", "x2") finish \
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), \
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [x2] "=&r"(x2), [lo] "=&a"(lo), \
          [hi] "=&d"(hi), [a] "+r"(pa), [b] "+r"(pb) __VA_OPT__(,) __VA_ARGS__ \
        : [C] "i"(C), "m"(a.v), "m"(b.v) \
        : "cc");
#define KYV_UINT_ASM_MUL4_BASELINE(finish) \
    KYV_UINT_ASM_MUL4_BASELINE_CORE(finish) \
    return UInt<4>{{t0, t1, t2, t3}};
// clang-format on
template <std::uint64_t C, bool Canonical>
[[nodiscard]] inline UInt<4> mul4_baseline(const UInt<4>& a, const UInt<4>& b) {
  if constexpr (Canonical) {
    KYV_UINT_ASM_MUL4_BASELINE(KYV_UINT_ASM_FINISH)
  } else {
    bool carry;
    KYV_UINT_ASM_MUL4_BASELINE_CORE(KYV_UINT_ASM_FINISH_LOW, "=@ccc"(carry))
    return carry_up<C>(carry, t0, t1, t2, t3);
  }
}
// Squaring in the same style: the six cross products once, doubled by a shift through the
// limbs, then the four diagonal squares, whose carries cross the multiplications in a
// register (sbb/neg) because mul overwrites the flags. Ten multiplications instead of 16.
// A macro as for the product, shared with the secp256k1 field's squaring; after the first
// fold the same registers are free, k in place of b.
// clang-format off
#define KYV_UINT_ASM_SQR4_BASELINE_CORE(finish, ...) \
    std::uint64_t t0, t1, t2, t3, t4, t5, t6, t7, k, x2, lo, hi; \
    const std::uint64_t* pa = a.v.data(); \
    asm("xorl %k[t1], %k[t1]\n\t" \
        "xorl %k[t2], %k[t2]\n\t" \
        "xorl %k[t3], %k[t3]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq 8(%[a])\n\t" \
        "addq %%rax, %[t1]\n\t" \
        "adcq %%rdx, %[t2]\n\t" \
        "adcq $0, %[t3]\n\t" \
        "xorl %k[t4], %k[t4]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq 16(%[a])\n\t" \
        "addq %%rax, %[t2]\n\t" \
        "adcq %%rdx, %[t3]\n\t" \
        "adcq $0, %[t4]\n\t" \
        "xorl %k[t5], %k[t5]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq 24(%[a])\n\t" \
        "addq %%rax, %[t3]\n\t" \
        "adcq %%rdx, %[t4]\n\t" \
        "adcq $0, %[t5]\n\t" \
        "movq 8(%[a]), %%rax\n\t" \
        "mulq 16(%[a])\n\t" \
        "addq %%rax, %[t3]\n\t" \
        "adcq %%rdx, %[t4]\n\t" \
        "adcq $0, %[t5]\n\t" \
        "xorl %k[t6], %k[t6]\n\t" \
        "movq 8(%[a]), %%rax\n\t" \
        "mulq 24(%[a])\n\t" \
        "addq %%rax, %[t4]\n\t" \
        "adcq %%rdx, %[t5]\n\t" \
        "adcq $0, %[t6]\n\t" \
        "xorl %k[t7], %k[t7]\n\t" \
        "movq 16(%[a]), %%rax\n\t" \
        "mulq 24(%[a])\n\t" \
        "addq %%rax, %[t5]\n\t" \
        "adcq %%rdx, %[t6]\n\t" \
        "adcq $0, %[t7]\n\t" \
        "addq %[t1], %[t1]\n\t" \
        "adcq %[t2], %[t2]\n\t" \
        "adcq %[t3], %[t3]\n\t" \
        "adcq %[t4], %[t4]\n\t" \
        "adcq %[t5], %[t5]\n\t" \
        "adcq %[t6], %[t6]\n\t" \
        "adcq %[t7], %[t7]\n\t" \
        "movq 0(%[a]), %%rax\n\t" \
        "mulq %%rax\n\t" \
        "movq %%rax, %[t0]\n\t" \
        "addq %%rdx, %[t1]\n\t" \
        "sbbq %[k], %[k]\n\t" \
        "movq 8(%[a]), %%rax\n\t" \
        "mulq %%rax\n\t" \
        "negq %[k]\n\t" \
        "adcq %%rax, %[t2]\n\t" \
        "adcq %%rdx, %[t3]\n\t" \
        "sbbq %[k], %[k]\n\t" \
        "movq 16(%[a]), %%rax\n\t" \
        "mulq %%rax\n\t" \
        "negq %[k]\n\t" \
        "adcq %%rax, %[t4]\n\t" \
        "adcq %%rdx, %[t5]\n\t" \
        "sbbq %[k], %[k]\n\t" \
        "movq 24(%[a]), %%rax\n\t" \
        "mulq %%rax\n\t" \
        "negq %[k]\n\t" \
        "adcq %%rax, %[t6]\n\t" \
        "adcq %%rdx, %[t7]\n\t" KYV_UINT_ASM_FOLD_MUL("k", "a", "x2") finish \
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), \
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [k] "=&r"(k), [x2] "=&r"(x2), \
          [lo] "=&a"(lo), [hi] "=&d"(hi), [a] "+r"(pa) __VA_OPT__(,) __VA_ARGS__ \
        : [C] "i"(C), "m"(a.v) \
        : "cc");
#define KYV_UINT_ASM_SQR4_BASELINE(finish) \
    KYV_UINT_ASM_SQR4_BASELINE_CORE(finish) \
    return UInt<4>{{t0, t1, t2, t3}};
// clang-format on
template <std::uint64_t C, bool Canonical>
[[nodiscard]] inline UInt<4> sqr4_baseline(const UInt<4>& a) {
  if constexpr (Canonical) {
    KYV_UINT_ASM_SQR4_BASELINE(KYV_UINT_ASM_FINISH)
  } else {
    bool carry;
    KYV_UINT_ASM_SQR4_BASELINE_CORE(KYV_UINT_ASM_FINISH_LOW, "=@ccc"(carry))
    return carry_up<C>(carry, t0, t1, t2, t3);
  }
}
// The 2-limb congruent product and squaring, for the 128-bit power chains: the 4-limb product,
// the fold of its two high limbs by C and, as for 4 limbs, the second fold into the low limb
// with the carry left for carry_up2. The compiler's code for the same steps moves the 128-bit
// halves through the stack. `cross` adds the middle terms: for the product a0·b1 and a1·b0, for
// the square the one a0·a1 twice. With BMI2 (mulx) or without (mul, rax and rdx).
// clang-format off
#define KYV_UINT_ASM_MUL2_MULX(cross) \
    std::uint64_t t0, t1, t2, t3, lo, hi, x, rdx; \
    bool carry; \
    asm("movq %[a0], %%rdx\n\t" \
        "mulxq %[b0], %[t0], %[t1]\n\t" \
        "mulxq %[b1], %[lo], %[t2]\n\t" \
        "movq %[a1], %%rdx\n\t" \
        "mulxq %[b1], %[x], %[t3]\n\t" \
        cross \
        "movq %[C], %%rdx\n\t" \
        "mulxq %[t2], %[lo], %[hi]\n\t" \
        "mulxq %[t3], %[x], %[t2]\n\t" \
        "addq %[lo], %[t0]\n\t" \
        "adcq %[hi], %[t1]\n\t" \
        "adcq $0, %[t2]\n\t" \
        "addq %[x], %[t1]\n\t" \
        "adcq $0, %[t2]\n\t" \
        "imulq %[C], %[t2], %[t2]\n\t" \
        "addq %[t2], %[t0]\n\t" \
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [lo] "=&r"(lo), \
          [hi] "=&r"(hi), [x] "=&r"(x), "=&d"(rdx), "=@ccc"(carry) \
        : [a0] "rm"(a.v[0]), [a1] "rm"(a.v[1]), [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), \
          [C] "i"(C) \
        : "cc"); \
    return carry_up2<C>(carry, t0, t1);
// On entry t0:t1 = a0·b0, lo:t2 = a0·b1, x:t3 = a1·b1 and rdx = a1; on exit t0..t3 the product.
#define KYV_UINT_ASM_MUL2_MULX_CROSS \
        "addq %[lo], %[t1]\n\t" \
        "adcq %[x], %[t2]\n\t" \
        "adcq $0, %[t3]\n\t" \
        "mulxq %[b0], %[lo], %[hi]\n\t" \
        "addq %[lo], %[t1]\n\t" \
        "adcq %[hi], %[t2]\n\t" \
        "adcq $0, %[t3]\n\t"
#define KYV_UINT_ASM_SQR2_MULX_CROSS \
        "addq %[lo], %[t1]\n\t" \
        "adcq %[t2], %[x]\n\t" \
        "adcq $0, %[t3]\n\t" \
        "addq %[lo], %[t1]\n\t" \
        "adcq %[t2], %[x]\n\t" \
        "adcq $0, %[t3]\n\t" \
        "movq %[x], %[t2]\n\t"
#define KYV_UINT_ASM_MUL2_MUL(cross) \
    std::uint64_t t0, t1, t2, t3, lo, hi, x; \
    bool carry; \
    asm("movq %[a0], %%rax\n\t" \
        "mulq %[b0]\n\t" \
        "movq %%rax, %[t0]\n\t" \
        "movq %%rdx, %[t1]\n\t" \
        "movq %[a0], %%rax\n\t" \
        "mulq %[b1]\n\t" \
        "movq %%rax, %[x]\n\t" \
        "movq %%rdx, %[t2]\n\t" \
        "movq %[a1], %%rax\n\t" \
        "mulq %[b1]\n\t" \
        "movq %%rdx, %[t3]\n\t" \
        cross \
        "movq %[C], %%rax\n\t" \
        "mulq %[t2]\n\t" \
        "addq %%rax, %[t0]\n\t" \
        "adcq %%rdx, %[t1]\n\t" \
        "movq $0, %[t2]\n\t" \
        "adcq $0, %[t2]\n\t" \
        "movq %[C], %%rax\n\t" \
        "mulq %[t3]\n\t" \
        "addq %%rax, %[t1]\n\t" \
        "adcq %%rdx, %[t2]\n\t" \
        "imulq %[C], %[t2], %[t2]\n\t" \
        "addq %[t2], %[t0]\n\t" \
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [lo] "=&a"(lo), \
          [hi] "=&d"(hi), [x] "=&r"(x), "=@ccc"(carry) \
        : [a0] "rm"(a.v[0]), [a1] "rm"(a.v[1]), [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), \
          [C] "i"(C) \
        : "cc"); \
    return carry_up2<C>(carry, t0, t1);
// On entry t0:t1 = a0·b0, x:t2 = a0·b1, rax:t3 = a1·b1; on exit t0..t3 the product.
#define KYV_UINT_ASM_MUL2_MUL_CROSS \
        "addq %[x], %[t1]\n\t" \
        "adcq %%rax, %[t2]\n\t" \
        "adcq $0, %[t3]\n\t" \
        "movq %[a1], %%rax\n\t" \
        "mulq %[b0]\n\t" \
        "addq %%rax, %[t1]\n\t" \
        "adcq %%rdx, %[t2]\n\t" \
        "adcq $0, %[t3]\n\t"
#define KYV_UINT_ASM_SQR2_MUL_CROSS \
        "addq %[x], %[t1]\n\t" \
        "adcq %[t2], %%rax\n\t" \
        "adcq $0, %[t3]\n\t" \
        "addq %[x], %[t1]\n\t" \
        "adcq %[t2], %%rax\n\t" \
        "adcq $0, %[t3]\n\t" \
        "movq %%rax, %[t2]\n\t"
// clang-format on

// carry_up for 2 limbs: below 2^128 and congruent, as the 4-limb end leaves it.
template <std::uint64_t C>
[[nodiscard, KYV_FORCE_INLINE]] inline UInt<2> carry_up2(bool carry, std::uint64_t t0,
                                                         std::uint64_t t1) {
  if (carry) [[unlikely]] {
    t0 += ++t1 == 0 ? C : 0;
  }
  return UInt<2>{{t0, t1}};
}

// The 2-limb congruent forms path P names (the IFMA path's single products are bmi2_adx's).
template <Path P, std::uint64_t C>
[[nodiscard]] inline UInt<2> mul2_congruent(const UInt<2>& a, const UInt<2>& b) {
  if constexpr (scalar_path(P) == Path::bmi2_adx) {
    KYV_UINT_ASM_MUL2_MULX(KYV_UINT_ASM_MUL2_MULX_CROSS)
  } else {
    KYV_UINT_ASM_MUL2_MUL(KYV_UINT_ASM_MUL2_MUL_CROSS)
  }
}
template <Path P, std::uint64_t C>
[[nodiscard]] inline UInt<2> sqr2_congruent(const UInt<2>& a) {
  const UInt<2>& b = a;
  if constexpr (scalar_path(P) == Path::bmi2_adx) {
    KYV_UINT_ASM_MUL2_MULX(KYV_UINT_ASM_SQR2_MULX_CROSS)
  } else {
    KYV_UINT_ASM_MUL2_MUL(KYV_UINT_ASM_SQR2_MUL_CROSS)
  }
}

// The 1-limb congruent product, for the 64-bit power chains: hi:lo = a·b, the fold lo + C·hi
// (its top word at most C), and the second fold into lo with the carry left for carry_up1.
// The compiler's code for the same steps moves the 128-bit values through the stack.
template <Path P, std::uint64_t C>
[[nodiscard]] inline UInt<1> mul1_congruent(const UInt<1>& a, const UInt<1>& b) {
  std::uint64_t lo, hi, x;
  bool carry;
  if constexpr (scalar_path(P) == Path::bmi2_adx) {
    std::uint64_t rdx;
    asm("movq %[a], %%rdx\n\t"
        "mulxq %[b], %[lo], %[hi]\n\t"
        "movq %[C], %%rdx\n\t"
        "mulxq %[hi], %[x], %[hi]\n\t"
        "addq %[x], %[lo]\n\t"
        "adcq $0, %[hi]\n\t"
        "imulq %[C], %[hi], %[hi]\n\t"
        "addq %[hi], %[lo]\n\t"
        : [lo] "=&r"(lo), [hi] "=&r"(hi), [x] "=&r"(x), "=&d"(rdx), "=@ccc"(carry)
        : [a] "rm"(a.v[0]), [b] "rm"(b.v[0]), [C] "i"(C)
        : "cc");
  } else {
    asm("movq %[a], %%rax\n\t"
        "mulq %[b]\n\t"
        "movq %%rax, %[x]\n\t"
        "movq %[C], %%rax\n\t"
        "mulq %%rdx\n\t"
        "addq %%rax, %[x]\n\t"
        "adcq $0, %%rdx\n\t"
        "imulq %[C], %%rdx, %%rdx\n\t"
        "addq %%rdx, %[x]\n\t"
        : [lo] "=&a"(lo), [hi] "=&d"(hi), [x] "=&r"(x), "=@ccc"(carry)
        : [a] "rm"(a.v[0]), [b] "rm"(b.v[0]), [C] "i"(C)
        : "cc");
    lo = x;
  }
  // A carry out leaves lo below 2^32: one C more cannot carry again.
  if (carry) [[unlikely]] {
    lo += C;
  }
  return UInt<1>{{lo}};
}

// The forms path P names; Canonical false takes the congruent end.
template <Path P, std::uint64_t C, bool Canonical = true>
[[nodiscard]] inline UInt<4> mul4(const UInt<4>& a, const UInt<4>& b) {
  if constexpr (scalar_path(P) == Path::bmi2_adx) {
    return mul4_bmi2_adx<C, Canonical>(a, b);
  } else {
    return mul4_baseline<C, Canonical>(a, b);
  }
}
template <Path P, std::uint64_t C, bool Canonical = true>
[[nodiscard]] inline UInt<4> sqr4(const UInt<4>& a) {
  if constexpr (scalar_path(P) == Path::bmi2_adx) {
    return sqr4_bmi2_adx<C, Canonical>(a);
  } else {
    return sqr4_baseline<C, Canonical>(a);
  }
}

#undef KYV_UINT_ASM_FINISH
#undef KYV_UINT_ASM_FINISH_LOW
#undef KYV_UINT_ASM_MUL2_MULX
#undef KYV_UINT_ASM_MUL2_MULX_CROSS
#undef KYV_UINT_ASM_SQR2_MULX_CROSS
#undef KYV_UINT_ASM_MUL2_MUL
#undef KYV_UINT_ASM_MUL2_MUL_CROSS
#undef KYV_UINT_ASM_SQR2_MUL_CROSS

}  // namespace kyv::detail::uint_asm
