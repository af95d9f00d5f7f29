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
/* Then the parts by role, each written in terms of the ones before it. */
#include "kyv_uint.cl"
#include "kyv_modular.cl"
#include "kyv_powers.cl"
#include "kyv_inverse.cl"
#include "kyv_field.cl"
#include "kyv_curve.cl"
#include "kyv_hashes.cl"
#include "kyv_mix.cl"
#include "kyv_entries.cl"
/* clang-format on */
