// The kernel text as plain C++ inside a namespace of its own; see kernel_host.hpp.
#include "kernel_host.hpp"

#include <cstdint>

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
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kyvhash.cl"
#include "probes.cl"
#pragma GCC diagnostic pop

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
                       nonce_count, reinterpret_cast<const device::u64*>(target), hits, max_hits);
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
  return Entries{build, kyvhash_scan, kyvhash_batch, kyvhash_build_row};
}
#endif

}  // namespace kyv::kernel_host
