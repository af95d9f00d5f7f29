/* KYVHash on the GPU: one text for OpenCL C, CUDA and the plain C++ test build.
 *
 * Entry points (argument lists and buffers as the backends pass them):
 *   kyvhash_scan      (tables, header76, start_nonce, nonce_count, target, hits, max_hits)
 *   kyvhash_batch     (tables, in, count, out)   80-byte headers -> 32-byte digests
 *   kyvmix_batch      (tables, in, count, out)   64-byte inputs -> 32-byte KYVMix outputs
 *   kyvhash_build_row (row, base, count)         count entries b*B of one curve-table row
 * Which of them a build holds: KYV_BUILD_ONLY (the row builder alone), KYV_WITH_BUILDER (all
 * four), neither (the three hash kernels).
 *
 * Every modular value is made canonical where a stage hands it on, so the results are the
 * library's to the bit. Functions say which form they take and give: canonical (the residue in
 * [0, p)) or lazy (any value of the width that is congruent).
 */
/* In this order: the dialect and the option defaults come first. */
/* clang-format off */
#include "kyv_dialect.h"
#include "kyvhash/table_layout.h"
#include "kyv_constants.h"
/* The build's form of the arithmetic. rows: CUDA's inline assembly, its products' rows summed
 * in plain 64-bit additions (the default; the counting build takes it too). carry rows: the rows
 * with the carry flag (KYV_CARRY_ROWS). split: separate low and high multiplies, fewer registers
 * live (KYV_SPLIT_PRODUCTS). portable: plain C, for OpenCL, the host build and KYV_C_ARITH. The
 * form chooses the files of the arithmetic's bodies (below) and, where its registers allow, the
 * divsteps with each row of their matrix packed in one word (kyv_inverse.cl; KYV_DIVSTEPS_MASKS
 * asks for the masks instead). */
#if !defined(KYV_ASM_ARITH)
#define KYV_FORM_PORTABLE 1
#elif defined(KYV_SPLIT_PRODUCTS)
#define KYV_FORM_SPLIT 1
#elif defined(KYV_CARRY_ROWS)
#define KYV_FORM_CARRY_ROWS 1
#else
#define KYV_FORM_ROWS 1
#endif
#if !defined(KYV_DIVSTEPS_MASKS) && (defined(KYV_FORM_ROWS) || defined(KYV_FORM_PORTABLE))
#define KYV_DIVSTEPS_PACKED 1
#else
#define KYV_DIVSTEPS_PACKED 0
#endif
/* Then the parts by role, each written in terms of the ones before it. */
#include "kyv_uint.cl"
#include "kyv_arith.h"
#include "kyv_modular.cl"
#include "kyv_powers.cl"
#include "kyv_inverse.cl"
#include "kyv_field.cl"
/* The bodies of kyv_arith.h in the build's form, a file a column:
 *
 *                              rows   carry rows   split   portable
 *   kyv_arith_ptx.cl             x        x          x
 *   kyv_arith_c.cl                                            x
 *   kyv_arith_chains.cl          x        x
 *   kyv_arith_c_reduce.cl                            x        x
 *   kyv_arith_rows.cl            x
 *   kyv_arith_ptx_canonical.cl            x          x
 *   kyv_arith_carry_rows.cl               x
 *   kyv_arith_canonical.cl                x          x        x
 */
#if defined(KYV_FORM_PORTABLE)
#include "kyv_arith_c.cl"
#else
#include "kyv_arith_ptx.cl"
#endif
#if defined(KYV_FORM_ROWS) || defined(KYV_FORM_CARRY_ROWS)
#include "kyv_arith_chains.cl"
#else
#include "kyv_arith_c_reduce.cl"
#endif
#if defined(KYV_FORM_ROWS)
#include "kyv_arith_rows.cl"
#else
#include "kyv_arith_canonical.cl"
#endif
#if defined(KYV_FORM_CARRY_ROWS) || defined(KYV_FORM_SPLIT)
#include "kyv_arith_ptx_canonical.cl"
#endif
#if defined(KYV_FORM_CARRY_ROWS)
#include "kyv_arith_carry_rows.cl"
#endif
#include "kyv_curve.cl"
#include "kyv_hashes.cl"
#include "kyv_mix.cl"
#include "kyv_entries.cl"
/* clang-format on */
