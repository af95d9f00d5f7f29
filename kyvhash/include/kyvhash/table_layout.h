/* Layout of the GPU table buffer: one array of 64-bit words that the host builders (kyvhash.h),
 * the row-building kernel and every hash kernel share. Plain preprocessor constants, so the same
 * file compiles as C, C++, CUDA and OpenCL C.
 *
 * Order of the parts (offsets in words):
 *   pow64   at KYV_TABLE_POW64:  word 256*i + b = g64^(b * 256^i) mod 2^64 - 1469, i < 8, b < 256
 *   pow128  at KYV_TABLE_POW128: limb l of g128^(b * 256^i) mod 2^128 - 15449 at
 *                                2*(256*i + b) + l, i < 16
 *   pow256  at KYV_TABLE_POW256: row i, entry d: the four limbs of g256^(d * 2^(bits*i))
 *                                mod 2^256 - 36113 at 4*(2^bits * i + d) + l, d < 2^bits, for
 *                                KYV_POW256_ROWS rows of KYV_POW256_BITS bits (a power reads its
 *                                digit bits above 255 as zero)
 *   curves  at KYV_TABLE_CURVE:  the point tables of H, J, K, L one after the other, each of
 *                                KYV_CURVE_POINTS points of eight words (x limbs 0-3, y limbs
 *                                0-3, least significant first)
 *   end     KYV_TABLE_U64 words.
 *
 * A curve table is a sequence of digit rows; the row of a digit whose lowest bit is pos holds
 * b * 2^pos * P in entry b - 1. With a uniform window (KYV_WIDE 0) there are KYV_DIGITS rows of
 * KYV_ENTRIES entries, row i at pos = w*i; the last row's entries beyond its real points are
 * eight zero words each. With a mixed schedule (KYV_WIDE = k > 0) KYV_NARROW rows of w bits come
 * first, then k wide rows of w + 1 bits with KYV_WIDE_ENTRIES entries each, covering exactly 256
 * bits, without padding.
 *
 * Window-independent constants and the function-like helpers are always defined. The named
 * constants of one table schedule are defined when the includer defines KYV_WINDOW (and
 * optionally KYV_WIDE and KYV_POW256_BITS) first, as a kernel build does.
 */
#ifndef KYVHASH_TABLE_LAYOUT_H
#define KYVHASH_TABLE_LAYOUT_H

/* A 64-bit unsigned constant in every dialect (OpenCL C has no "long long"). */
#if defined(__OPENCL_VERSION__) || defined(__OPENCL_C_VERSION__)
#define KYV_U64(x) ((ulong)(x))
#else
#define KYV_U64(x) ((unsigned long long)(x))
#endif

#define KYV_TABLE_POW64 0
#define KYV_POW64_U64 2048
#define KYV_TABLE_POW128 2048
#define KYV_POW128_U64 8192
#define KYV_TABLE_POW256 10240

/* Helpers for any schedule. */
/* Rows of pow256 with digits of `bits` bits. */
#define KYV_POW256_ROWS_FOR(bits) ((256 + (bits) - 1) / (bits))
/* Words of the whole power part (pow64, pow128 and pow256 with `bits`-bit rows). */
#define KYV_POWER_U64_FOR(bits) \
  (KYV_TABLE_POW256 + KYV_U64(KYV_POW256_ROWS_FOR(bits)) * (KYV_U64(1) << (bits)) * 4)
/* Digits (rows) of a uniform window w. */
#define KYV_DIGITS_FOR(w) ((256 + (w) - 1) / (w))
/* Entries of a row of w bits. */
#define KYV_ENTRIES_FOR(w) ((KYV_U64(1) << (w)) - 1)
/* Real points of the last row of a uniform window w (the bits left of 256). */
#define KYV_LAST_ENTRIES_FOR(w) ((KYV_U64(1) << (256 - (w) * (KYV_DIGITS_FOR(w) - 1))) - 1)
/* Points of one uniform curve table, padding included. */
#define KYV_UNIFORM_POINTS_FOR(w) (KYV_U64(KYV_DIGITS_FOR(w)) * KYV_ENTRIES_FOR(w))
/* Narrow digits of a mixed schedule with k wide digits. */
#define KYV_NARROW_FOR(w, k) ((256 - (k) * ((w) + 1)) / (w))
/* Points of one mixed curve table. */
#define KYV_MIXED_POINTS_FOR(w, k) \
  (KYV_U64(KYV_NARROW_FOR(w, k)) * KYV_ENTRIES_FOR(w) + KYV_U64(k) * KYV_ENTRIES_FOR((w) + 1))
/* Words of one point. */
#define KYV_POINT_U64 8

#ifndef KYV_POW256_BITS
#define KYV_POW256_BITS 8
#endif
#if KYV_POW256_BITS != 8 && KYV_POW256_BITS != 12 && KYV_POW256_BITS != 16 && \
    KYV_POW256_BITS != 20 && KYV_POW256_BITS != 22 && KYV_POW256_BITS != 24
#error "KYV_POW256_BITS must be 8, 12, 16, 20, 22 or 24"
#endif
#define KYV_POW256_ROWS KYV_POW256_ROWS_FOR(KYV_POW256_BITS)
#define KYV_POW256_ENTRIES (1 << KYV_POW256_BITS)
#define KYV_TABLE_CURVE KYV_POWER_U64_FOR(KYV_POW256_BITS)

#ifdef KYV_WINDOW
#ifndef KYV_WIDE
#define KYV_WIDE 0
#endif
#if KYV_WINDOW < 1 || KYV_WINDOW > 30
#error "KYV_WINDOW must lie in 1 to 30"
#endif
#define KYV_ENTRIES KYV_ENTRIES_FOR(KYV_WINDOW)
#define KYV_WIDE_ENTRIES KYV_ENTRIES_FOR(KYV_WINDOW + 1)
#if KYV_WIDE == 0
#define KYV_DIGITS KYV_DIGITS_FOR(KYV_WINDOW)
/* Every row of a uniform schedule has the narrow form (KYV_ENTRIES entries). */
#define KYV_NARROW KYV_DIGITS
#define KYV_CURVE_POINTS KYV_UNIFORM_POINTS_FOR(KYV_WINDOW)
#else
#if KYV_NARROW_FOR(KYV_WINDOW, KYV_WIDE) * KYV_WINDOW + KYV_WIDE * (KYV_WINDOW + 1) != 256
#error "a mixed schedule must cover the 256 bits exactly"
#endif
#define KYV_NARROW KYV_NARROW_FOR(KYV_WINDOW, KYV_WIDE)
#define KYV_DIGITS (KYV_NARROW + KYV_WIDE)
#define KYV_CURVE_POINTS KYV_MIXED_POINTS_FOR(KYV_WINDOW, KYV_WIDE)
#endif
#define KYV_TABLE_U64 (KYV_TABLE_CURVE + 4 * KYV_CURVE_POINTS * KYV_POINT_U64)
#endif /* KYV_WINDOW */

#endif /* KYVHASH_TABLE_LAYOUT_H */
