/* Dialect layer of the GPU kernel text: the few names that differ between OpenCL C, CUDA and
 * the plain C++ test build, and the build options with their defaults. Everything after this
 * file is written only in terms of these names, so one text serves every compiler.
 *
 * Columns, chosen by the compiler:
 *   OpenCL C   when __OPENCL_VERSION__ is defined (the OpenCL backend builds the embedded text
 *              with "-DKYV_WINDOW=n" and nothing else);
 *   host C++   when KYV_HOST_CXX is defined (the test library only: the includer provides
 *              <cstdint>-free definitions of the work-item index, see kernel_host.hpp);
 *   CUDA       otherwise (nvcc, or clang in CUDA mode with or without the CUDA headers).
 *
 * Kernels of another family include this file too and follow the same rules: 64-bit literals
 * carry the UL suffix (64 bits under OpenCL; C++ promotes a value that does not fit a narrower
 * long), but a small constant that is shifted is written (u64)x, since long has 32 bits in a
 * Windows host build; pointers into device memory are GLOBAL, constant arrays CONST_ARR and
 * pointers into them CONST_PTR const, unqualified pointers point into private memory. A word
 * of device memory that nothing writes while the kernel runs (the tables) is read with
 * LOAD_RO(p), which CUDA takes through the read-only data cache, and a kernel's parameter for
 * such a buffer is GLOBAL const u64* RESTRICT.
 */
#ifndef KYV_DIALECT_H
#define KYV_DIALECT_H

#if defined(__OPENCL_VERSION__)

typedef ulong u64;
typedef uint u32;
typedef uchar u8;
typedef long i64;
typedef int i32;
#define KERNEL_FN __kernel
#define GLOBAL __global
#define CONST_ARR __constant
#define CONST_PTR __constant
#define DEVICE_FN static inline
#define DEVICE_BIG static
#define GLOBAL_ID() ((u32)get_global_id(0))
#define GLOBAL_SIZE() ((u32)get_global_size(0))
#define ATOMIC_INC_U32(p) atomic_inc(p)
#define MULHI64(a, b) mul_hi((ulong)(a), (ulong)(b))
#define LOAD_RO(p) (*(p))
#define RESTRICT restrict
#define KYV_LAUNCH_BOUNDS(threads, blocks)

#elif defined(KYV_HOST_CXX)

/* Plain C++: the test library compiles the text inside a namespace of its own and runs a
 * kernel function once per work item, after setting the index and the size it reads here. */
#if defined(KYV_COST)
/* The counting build: the includer's integer types tally the work done on them. */
typedef kyv_cost_u64 u64;
typedef kyv_cost_u32 u32;
typedef kyv_cost_i64 i64;
typedef kyv_cost_i32 i32;
#else
typedef unsigned long long u64;
typedef unsigned int u32;
typedef long long i64;
typedef int i32;
#endif
typedef unsigned char u8;
#define KERNEL_FN
#define GLOBAL
#define CONST_ARR static const
#define CONST_PTR
#define DEVICE_FN static inline
#define DEVICE_BIG static
#define GLOBAL_ID() (kyv_host_work_item.id)
#define GLOBAL_SIZE() (kyv_host_work_item.size)
#if defined(KYV_COST)
#define ATOMIC_INC_U32(p) __atomic_fetch_add(&(p)->v, 1u, __ATOMIC_RELAXED)
#else
#define ATOMIC_INC_U32(p) __atomic_fetch_add((p), 1u, __ATOMIC_RELAXED)
#endif
#if defined(KYV_COST)
#define MULHI64(a, b) kyv_cost_mulhi64((a), (b))
#else
#define MULHI64(a, b) ((u64)(((unsigned __int128)(u64)(a) * (u64)(b)) >> 64))
#endif
#define LOAD_RO(p) (*(p))
#define RESTRICT
#define KYV_LAUNCH_BOUNDS(threads, blocks)

#else /* CUDA */

/* Under clang without the CUDA headers (-nocudainc) the keywords are attributes. */
#if defined(__clang__) && !defined(__CUDACC_RTC__) && !defined(__CUDA_RUNTIME_H__) && \
    !defined(__global__)
#define __global__ __attribute__((global))
#define __device__ __attribute__((device))
#define __constant__ __attribute__((constant))
#define __forceinline__ __inline__ __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...) __attribute__((launch_bounds(__VA_ARGS__)))
#define KYV_CUDA_BUILTINS 1
#endif

typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned char u8;
typedef long long i64;
typedef int i32;
#define KERNEL_FN extern "C" __global__
#define GLOBAL
#define CONST_ARR __constant__
#define CONST_PTR
#define DEVICE_FN static __device__ __forceinline__
#define DEVICE_BIG static __device__ __noinline__
#if defined(KYV_CUDA_BUILTINS)
#define GLOBAL_ID()                                                       \
  ((u32)(__nvvm_read_ptx_sreg_ctaid_x() * __nvvm_read_ptx_sreg_ntid_x() + \
         __nvvm_read_ptx_sreg_tid_x()))
#define GLOBAL_SIZE() ((u32)(__nvvm_read_ptx_sreg_nctaid_x() * __nvvm_read_ptx_sreg_ntid_x()))
#define ATOMIC_INC_U32(p) ((u32)__nvvm_atom_add_gen_i((int*)(p), 1))
#define MULHI64(a, b) ((u64)__nvvm_mulhi_ull((u64)(a), (u64)(b)))
#define LOAD_RO(p) ((u64)__nvvm_ldg_ull((const unsigned long long*)(p)))
#else
#define GLOBAL_ID() ((u32)(blockIdx.x * blockDim.x + threadIdx.x))
#define GLOBAL_SIZE() ((u32)(gridDim.x * blockDim.x))
#define ATOMIC_INC_U32(p) atomicAdd((p), 1u)
#define MULHI64(a, b) __umul64hi((a), (b))
#define LOAD_RO(p) ((u64)__ldg((const unsigned long long*)(p)))
#endif
#define RESTRICT __restrict__
#define KYV_LAUNCH_BOUNDS(threads, blocks) __launch_bounds__(threads, blocks)
/* The generated inline-assembly arithmetic unless the build asks for the portable one. Its
 * products are rows of wide multiply-adds whose sums are plain 64-bit additions; KYV_CARRY_ROWS
 * takes the carry flag in the rows instead (a register fewer in the signed-digit modules' batch
 * kernels), and KYV_SPLIT_PRODUCTS asks for separate low and high multiplies, which keep fewer
 * registers live (the row builder's module). */
#if !defined(KYV_C_ARITH)
#define KYV_ASM_ARITH 1
#endif

#endif /* columns */

/* Build options and their defaults. */
#ifndef KYV_WINDOW
#define KYV_WINDOW 10
#endif
#ifndef KYV_WIDE
#define KYV_WIDE 0
#endif
#ifndef KYV_POW256_BITS
#define KYV_POW256_BITS 8
#endif
/* Loop hint before every squaring loop of a fixed-exponent step: the unrolled loop costs more
 * in instruction cache than it saves. _Pragma keeps OpenCL C 1.2 compilers happy. */
#ifndef KYV_UNROLL1
#if defined(__OPENCL_VERSION__) || defined(__clang__) || defined(__CUDACC__)
#define KYV_UNROLL1 _Pragma("unroll 1")
#else
#define KYV_UNROLL1 _Pragma("GCC unroll 1")
#endif
#endif
/* Full unrolling where a loop indexes private arrays: rolled, they live in local memory. */
#ifndef KYV_UNROLL
#if defined(__OPENCL_VERSION__) || defined(__clang__) || defined(__CUDACC__)
#define KYV_UNROLL _Pragma("unroll")
#else
#define KYV_UNROLL _Pragma("GCC unroll 16")
#endif
#endif
#ifndef KYV_MIN_BLOCKS
#define KYV_MIN_BLOCKS 6
#endif
#ifndef KYV_BUILD_RUN
#define KYV_BUILD_RUN 16
#endif
/* A branch almost never taken: its code goes out of line, after the common path. */
#define KYV_UNLIKELY(x) __builtin_expect((x) != 0, 0)
/* Hooks: KYV_RARE(k) marks the rare branch k for a counting build, KYV_PROF_MARK(k) the end of
 * phase k for a profiling build. Empty by default; a host harness keeps a counter or a stage
 * for each k its arrays hold (tests/kernel, bench/kernel_cost.cpp). */
#ifndef KYV_RARE
#define KYV_RARE(k)
#endif
/* A counting build also tallies each modular product and squaring of n 32-bit words. */
#ifndef KYV_PRODUCT
#define KYV_PRODUCT(words, square)
#endif
#ifndef KYV_PROF_BEGIN
#define KYV_PROF_BEGIN()
#endif
#ifndef KYV_PROF_MARK
#define KYV_PROF_MARK(k)
#endif

/* The 32-bit halves of a 64-bit word, kyv_split64 and kyv_join64, and funnel shifts and
 * rotations of 64-bit words, the bit moves of every rotation and shift of the
 * kernels: kyv_fshr64(lo, hi, n) is the low word of hi:lo shifted right by n (0 < n < 64),
 * kyv_ror64(x, n) the word rotated right by n (0 <= n < 64). PTX has no 64-bit funnel shift:
 * clang spells one as a 64-bit shl, shr and or, where the 32-bit halves take two shf (none for
 * a count of 32), split and joined by moves that cost nothing. The halves' form applies where
 * the count is a constant after inlining (all but Keccak's). The counting build counts it
 * (its includer provides the halves' moves and the shf); KYV_FUNNEL_HALVES asks the plain
 * host build for it too, with the instructions' results computed in C, so the tests run its
 * word choices and counts. */
#if !defined(__OPENCL_VERSION__) && !defined(KYV_HOST_CXX)
#define KYV_FUNNEL_HALVES 1
#define KYV_KNOWN_COUNT(n) __builtin_constant_p(n)
#define KYV_KNOWN_ZERO(x) (__builtin_constant_p(x) && (x) == 0)
/* clang spells the split as moves itself, but the join as a 64-bit shift and or. */
DEVICE_FN void kyv_split64(u64 x, u32* lo, u32* hi) {
  *lo = (u32)x;
  *hi = (u32)(x >> 32);
}
DEVICE_FN u64 kyv_join64(u32 lo, u32 hi) {
  u64 x;
  asm("mov.b64 %0, {%1, %2};" : "=l"(x) : "r"(lo), "r"(hi));
  return x;
}
/* The low word of hi:lo shifted right by n % 32. */
DEVICE_FN u32 kyv_shf_r32(u32 lo, u32 hi, unsigned n) {
  u32 r;
  asm("shf.r.wrap.b32 %0, %1, %2, %3;" : "=r"(r) : "r"(lo), "r"(hi), "rn"(n));
  return r;
}
#elif defined(KYV_COST)
#define KYV_FUNNEL_HALVES 1
#define KYV_KNOWN_COUNT(n) 1
#define KYV_KNOWN_ZERO(x) 0
DEVICE_FN void kyv_split64(u64 x, u32* lo, u32* hi) {
  kyv_cost_split64(x, lo, hi);
}
DEVICE_FN u64 kyv_join64(u32 lo, u32 hi) {
  return kyv_cost_join64(lo, hi);
}
DEVICE_FN u32 kyv_shf_r32(u32 lo, u32 hi, unsigned n) {
  return kyv_cost_shf_r32(lo, hi, n);
}
#else
DEVICE_FN void kyv_split64(u64 x, u32* lo, u32* hi) {
  *lo = (u32)x;
  *hi = (u32)(x >> 32);
}
#if defined(__OPENCL_VERSION__)
DEVICE_FN u64 kyv_join64(u32 lo, u32 hi) {
  return upsample(hi, lo);
}
#else
DEVICE_FN u64 kyv_join64(u32 lo, u32 hi) {
  return ((u64)hi << 32) | lo;
}
#endif
#if defined(KYV_FUNNEL_HALVES)
#define KYV_KNOWN_COUNT(n) 1
#define KYV_KNOWN_ZERO(x) 0
DEVICE_FN u32 kyv_shf_r32(u32 lo, u32 hi, unsigned n) {
  return (u32)((((u64)hi << 32) | lo) >> (n % 32));
}
#endif
#endif
#if defined(KYV_FUNNEL_HALVES)
/* The 32-bit words of hi:lo are w0 ... w3; a count of 32 or more moves them down by one. The
 * count is a plain integer: CUDA folds it, so the counting build does not count its tests. */
DEVICE_FN u64 kyv_fshr64_halves(u64 lo, u64 hi, unsigned n) {
  u32 w0, w1, w2, w3;
  kyv_split64(lo, &w0, &w1);
  kyv_split64(hi, &w2, &w3);
  if (n >= 32) {
    w0 = w1;
    w1 = w2;
    w2 = w3;
  }
  if (n % 32 == 0) {
    return kyv_join64(w0, w1);
  }
  return kyv_join64(kyv_shf_r32(w0, w1, n), kyv_shf_r32(w1, w2, n));
}
DEVICE_FN u64 kyv_fshr64(u64 lo, u64 hi, u32 n) {
  if (KYV_KNOWN_ZERO(hi)) {
    return lo >> n;
  }
  if (KYV_KNOWN_COUNT(n)) {
    return kyv_fshr64_halves(lo, hi, n);
  }
  return (lo >> n) | (hi << (64 - n));
}
DEVICE_FN u64 kyv_ror64(u64 x, u32 n) {
  if (KYV_KNOWN_COUNT(n)) {
    return kyv_fshr64_halves(x, x, n);
  }
  return (x >> n) | (x << ((64 - n) & 63));
}
#elif defined(__OPENCL_VERSION__)
DEVICE_FN u64 kyv_fshr64(u64 lo, u64 hi, u32 n) {
  return (lo >> n) | (hi << (64 - n));
}
DEVICE_FN u64 kyv_ror64(u64 x, u32 n) {
  return rotate(x, (u64)((64 - n) & 63));
}
#else
DEVICE_FN u64 kyv_fshr64(u64 lo, u64 hi, u32 n) {
  return (lo >> n) | (hi << (64 - n));
}
DEVICE_FN u64 kyv_ror64(u64 x, u32 n) {
  return (x >> n) | (x << ((64 - n) & 63));
}
#endif

/* Inline PTX of the kernels' own, beside the generated arithmetic: on CUDA with the assembly
 * arithmetic only (neither OpenCL nor the host and counting builds). */
#if defined(KYV_ASM_ARITH) && !defined(__OPENCL_VERSION__) && !defined(KYV_HOST_CXX)
#define KYV_INLINE_PTX 1
#endif

/* MAD_WIDE_ADD_S32(a, b, c): (i64)a * b + c for words a and b, on CUDA as a product and a 64-bit
 * addition (mul.wide.s32, add.s64), which ptxas fuses into one IMAD.WIDE with its 64-bit addend,
 * where it splits a mad.wide.s32 into the product and two carry instructions. Written out, the
 * compiler keeps the product and the addition apart, and where it knows a word to be
 * non-negative it widens it first and multiplies in 64 bits. */
#if defined(KYV_INLINE_PTX)
DEVICE_FN i64 kyv_mad_wide_add_s32(i32 a, i32 b, i64 c) {
  i64 r;
  asm("{\n\t.reg .s64 p;\n\tmul.wide.s32 p, %1, %2;\n\tadd.s64 %0, p, %3;\n\t}"
      : "=l"(r)
      : "r"(a), "r"(b), "l"(c));
  return r;
}
#define MAD_WIDE_ADD_S32(a, b, c) kyv_mad_wide_add_s32((i32)(a), (i32)(b), (i64)(c))
/* MAD_LO_TOP2(c, lo): lo - c * 2^30 modulo 2^32, as c * 3 * 2^30 + lo: one mad.lo.u32 by an
 * immediate on CUDA (low30 in kyv_inverse.cl). */
DEVICE_FN u32 kyv_mad_lo_top2(u32 c, u32 lo) {
  u32 r;
  asm("mad.lo.u32 %0, %1, %2, %3;" : "=r"(r) : "r"(c), "n"(0xc0000000u), "r"(lo));
  return r;
}
#define MAD_LO_TOP2(c, lo) kyv_mad_lo_top2((u32)(c), (u32)(lo))
/* KYV_EDGE(): a statement that does nothing but stays (an empty asm on CUDA), so that the arm of
 * an if it stands in stays a block of its own. ptxas puts the moves that bring an if's values
 * together on that arm alone then, where for an empty arm it puts them before the if, on both
 * paths. */
#define KYV_EDGE() asm volatile("")
#else
#define KYV_EDGE()
#define MAD_WIDE_ADD_S32(a, b, c) ((i64)(i32)(a) * (i32)(b) + (i64)(c))
#define MAD_LO_TOP2(c, lo) ((u32)(c) * 0xc0000000u + (u32)(lo))
#endif

/* GLOAD_BYTES(dst, src, n): n bytes (a multiple of 4) of device memory at a 4-byte aligned
 * address (the backends' buffers and the kernels' offsets in them are) into a private array, a
 * word at a time where the device is little-endian. Byte by byte, the compiler can merge none
 * of the loads, as it knows no alignment. */
#if defined(KYV_HOST_CXX) || (defined(__OPENCL_VERSION__) && !defined(__ENDIAN_LITTLE__))
DEVICE_FN void GLOAD_BYTES(u8* dst, GLOBAL const u8* src, int n) {
  for (int i = 0; i < n; ++i) {
    dst[i] = src[i];
  }
}
#else
DEVICE_FN void GLOAD_BYTES(u8* dst, GLOBAL const u8* src, int n) {
  for (int i = 0; i < n; i += 4) {
    const u32 w = *(GLOBAL const u32*)(src + i);
    dst[i] = (u8)w;
    dst[i + 1] = (u8)(w >> 8);
    dst[i + 2] = (u8)(w >> 16);
    dst[i + 3] = (u8)(w >> 24);
  }
}
#endif

#endif /* KYV_DIALECT_H */
