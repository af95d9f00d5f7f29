/* The flat function interface of the KYVHash proof-of-work library.
 *
 * Plain C functions that take and return only integers, pointers and lengths, for the miner and
 * for other programs (the shared library `kyvhash` exports exactly these). No exception and no
 * allocation crosses this interface; functions that can fail return an int code:
 *
 *    0  success
 *   -1  the library failed (out of memory, a mode conflict, a libsecp256k1 failure); an output
 *       buffer may be partly written (except for kyvhash_hash and kyvhash_mix, which leave it
 *       untouched)
 *   -2  the arguments were rejected by the checks listed with the function; nothing was written
 *
 * Pointers are not checked: the caller provides the stated number of readable or writable bytes
 * or words. A point is eight 64-bit words: x limbs 0 to 3, then y limbs 0 to 3, least significant
 * limb first. Curves are numbered 0 to 3 for the fixed points H, J, K, L. The layout of the GPU
 * table buffer is in kyvhash/table_layout.h.
 *
 * Threads: every function may be called from any number of threads at once. The library builds
 * its process-wide CPU tables once, on kyvhash_initialize or on the first hash. The GPU builders
 * share nothing, so different rows and parts may be built on different threads at the same time,
 * provided their destinations do not overlap.
 */
#ifndef KYVHASH_KYVHASH_H
#define KYVHASH_KYVHASH_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(KYVHASH_SHARED)
#if defined(KYVHASH_BUILDING)
#define KYVHASH_API __declspec(dllexport)
#else
#define KYVHASH_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KYVHASH_API __attribute__((visibility("default")))
#else
#define KYVHASH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Chooses the CPU table mode (nonzero: fast, window 16, about 256 MiB; zero: compact, window 10,
 * about 7 MiB) and builds the tables. 0, or -1 when the build failed or the mode differs from the
 * one the already built tables have. */
KYVHASH_API int kyvhash_initialize(int mode);

/* KYVHash of `length` bytes at `data` into 32 bytes at `output`. A null `data` is the empty input
 * when `length` is 0. 0, or -1 (null `data` with a nonzero length, tables that cannot be built);
 * the output is untouched on -1. */
KYVHASH_API int kyvhash_hash(const uint8_t* data, uint64_t length, uint8_t* output);

/* KYVHash of `count` inputs of `length` bytes each, laid end to end at `data`, into 32 * count
 * bytes at `output` (digest i at output + 32 * i). Four at a time cost less than four calls of
 * kyvhash_hash; the digests are the same. A null `data` is allowed when `length` or `count` is 0.
 * 0, or -1 (null `data` otherwise, tables that cannot be built); on -1 the output may be partly
 * written. */
KYVHASH_API int kyvhash_hash_many(const uint8_t* data, uint64_t length, uint64_t count,
                                  uint8_t* output);

/* KYVMix of `length` bytes at `data` (folded first unless exactly 64 bytes) into 32 bytes at
 * `output`. 0 or -1, as kyvhash_hash. */
KYVHASH_API int kyvhash_mix(const uint8_t* data, uint64_t length, uint8_t* output);

/* Bytes of the CPU tables of the configured mode. */
KYVHASH_API uint64_t kyvhash_table_bytes(void);

/* The instruction path of the CPU arithmetic, as a constant text: "baseline", "bmi2_adx" or
 * "avx512_ifma". The fastest one the processor runs, unless the environment variable
 * KYV_PRODUCT_PATH names a slower one; the variable is read once, on the first call of this or of
 * any hash, and a value the processor cannot follow (or an unknown one) is refused with one line
 * on standard error. */
KYVHASH_API const char* kyvhash_product_path(void);

/* Size helpers for a uniform window w (the miner passes 2 to 24); they check nothing else.
 * Rows of one curve table: D = ceil(256 / w); 0 for w = 0. */
KYVHASH_API uint32_t kyvhash_gpu_rows(uint32_t window);
/* Words of one curve row, (2^w - 1) * 8; 0 for w above 31. */
KYVHASH_API uint64_t kyvhash_gpu_row_u64(uint32_t window);
/* Words of the power part with 8-bit rows (43,008) when curve is 0, else of one uniform curve
 * table, D * (2^w - 1) * 8; 0 for w = 0 or above 31. */
KYVHASH_API uint64_t kyvhash_gpu_part_u64(uint32_t window, int curve);
/* Words of the power part with pow256 rows of `bits` bits; 0 unless bits is 8, 12, 16, 20, 22
 * or 24. */
KYVHASH_API uint64_t kyvhash_gpu_power_u64(uint32_t bits);

/* Writes the power part with pow256 rows of `bits` bits: `count` must be
 * kyvhash_gpu_power_u64(bits) (-2 for count 0, an unsupported width or another count). */
KYVHASH_API int kyvhash_gpu_power_tables(uint32_t bits, uint64_t* destination, uint64_t count);

/* Writes part 0 (the power part with 8-bit rows, count 43,008) or one whole uniform curve table
 * (parts 1 to 4 for H, J, K, L, count D * (2^w - 1) * 8; the last row padded with zero words).
 * -2 for a window outside 2 to 20, a part outside 0 to 4 or a wrong count. */
KYVHASH_API int kyvhash_gpu_table_part(uint32_t window, int part, uint64_t* destination,
                                       uint64_t count);

/* Writes row `row` of the uniform curve table of `curve`: entry b - 1 = b * 2^(w * row) * P for
 * every real digit value b, then zero words up to 2^w - 1 entries. count must be (2^w - 1) * 8.
 * -2 for a window outside 2 to 24, a curve outside 0 to 3, row >= D or a wrong count. */
KYVHASH_API int kyvhash_gpu_curve_row(uint32_t window, int curve, uint32_t row,
                                      uint64_t* destination, uint64_t count);

/* Writes the point mult * 2^bit * P of `curve` into 8 words at `output`. -2 for bit above 255,
 * mult 0 or a curve outside 0 to 3. */
KYVHASH_API int kyvhash_gpu_point(int curve, uint32_t bit, uint64_t mult, uint64_t* output);

#ifdef __cplusplus
}
#endif

#endif /* KYVHASH_KYVHASH_H */
