// The kernel text as plain C++ inside a namespace of its own; see kernel_host.hpp.
#include "kernel_host.hpp"

#include <cstdint>
#include <type_traits>

#if defined(KYV_COST)
#include "cost_int.hpp"
#endif
#if defined(KYV_COST) || defined(KYV_ASM_ARITH)
#include "asm_model.hpp"
#endif

// A build with a NAMESPACE defines everything one namespace further in, so several builds link
// into one program; the declarations of the header then stand for the build without one.
#ifdef KYV_HOST_NAMESPACE
namespace kyv::kernel_host::KYV_HOST_NAMESPACE {
Entries entries();
#else
namespace kyv::kernel_host {
#endif
namespace device {

struct WorkItem {
  unsigned id;
  unsigned size;
};
thread_local WorkItem kyv_host_work_item;
thread_local RareCounts kyv_host_rare{};

#define KYV_HOST_CXX 1
#define KYV_RARE(k) (++kyv_host_rare[k])
#if defined(KYV_COST)
using kyv_cost_u64 = ::kyv::kernel_cost::U64;
using kyv_cost_u32 = ::kyv::kernel_cost::U32;
using kyv_cost_i64 = ::kyv::kernel_cost::I64;
using kyv_cost_i32 = ::kyv::kernel_cost::I32;
using ::kyv::kernel_cost::kyv_cost_join64;
using ::kyv::kernel_cost::kyv_cost_mulhi64;
using ::kyv::kernel_cost::kyv_cost_shf_r32;
using ::kyv::kernel_cost::kyv_cost_split64;
#define KYV_PROF_BEGIN() (::kyv::kernel_cost::tally.stage = 0)
#define KYV_PROF_MARK(k) (::kyv::kernel_cost::tally.stage = (k) + 1)
#define KYV_PRODUCT(words, square) ::kyv::kernel_cost::note_product((words), (square) != 0)
#endif
// The counting build takes the CUDA build's arithmetic, and so does a build of one of its forms
// (KYV_ASM_ARITH): the products, squares, folds and carry chains as their instruction lists on
// the host model, the C around them as it is.
#if defined(KYV_COST) && !defined(KYV_ASM_ARITH)
#define KYV_ASM_ARITH 1
#endif
#if defined(KYV_ASM_ARITH)
#include "asm_host.hpp"
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kyvhash.cl"
#include "probes.cl"
#pragma GCC diagnostic pop
#if defined(KYV_ASM_ARITH)
static_assert(std::is_same_v<u32, kyv_asm_word32> && std::is_same_v<u64, kyv_asm_word64>,
              "the generated routines take the words of the dialect's host column");
#endif

}  // namespace device

namespace {
struct Scope {
  explicit Scope(Item item) { device::kyv_host_work_item = {item.id, item.size}; }
};
}  // namespace

Build build() {
  return Build{KYV_WINDOW,       KYV_WIDE,        KYV_POW256_BITS, KYV_DIGITS,
               KYV_CURVE_POINTS, KYV_TABLE_CURVE, KYV_TABLE_U64};
}

#if !defined(KYV_BUILD_ONLY)
void kyvhash_scan(Item item, const std::uint64_t* tables, const std::uint8_t* header76,
                  std::uint32_t start_nonce, std::uint32_t nonce_count, const std::uint64_t* target,
                  std::uint32_t* hits, std::uint32_t max_hits) {
  Scope scope(item);
  device::kyvhash_scan(reinterpret_cast<const device::u64*>(tables), header76, start_nonce,
                       nonce_count, reinterpret_cast<const device::u64*>(target),
                       reinterpret_cast<device::u32*>(hits), max_hits);
}
void kyvhash_batch(Item item, const std::uint64_t* tables, const std::uint8_t* in,
                   std::uint32_t count, std::uint8_t* out) {
  Scope scope(item);
  device::kyvhash_batch(reinterpret_cast<const device::u64*>(tables), in, count, out);
}
void kyvmix_batch(Item item, const std::uint64_t* tables, const std::uint8_t* in,
                  std::uint32_t count, std::uint8_t* out) {
  Scope scope(item);
  device::kyvmix_batch(reinterpret_cast<const device::u64*>(tables), in, count, out);
}
#endif

#if defined(KYV_BUILD_ONLY) || defined(KYV_WITH_BUILDER)
void kyvhash_build_row(Item item, std::uint64_t* row, const std::uint64_t* base,
                       std::uint32_t count) {
  Scope scope(item);
  device::kyvhash_build_row(reinterpret_cast<device::u64*>(row),
                            reinterpret_cast<const device::u64*>(base), count);
}
#endif

void kyv_probe(Item item, const std::uint64_t* tables, const std::uint64_t* in, std::uint64_t* out,
               std::uint32_t op, std::uint32_t count) {
  Scope scope(item);
  device::kyv_probe(reinterpret_cast<const device::u64*>(tables),
                    reinterpret_cast<const device::u64*>(in), reinterpret_cast<device::u64*>(out),
                    op, count);
}

RareCounts rare_counts() {
  return device::kyv_host_rare;
}
void reset_rare_counts() {
  device::kyv_host_rare = {};
}

#if !defined(KYV_BUILD_ONLY) && defined(KYV_WITH_BUILDER)
Entries entries() {
  return Entries{build,        kyvhash_scan, kyvhash_batch, kyvhash_build_row,
                 kyvmix_batch, kyv_probe,    rare_counts,   reset_rare_counts};
}
#endif

}  // namespace kyv::kernel_host
