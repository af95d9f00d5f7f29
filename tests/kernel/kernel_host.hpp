// The GPU kernel text compiled as plain C++ (its third, test-only dialect column): every entry
// point runs on the host for one work item, so tests can check the kernels bit for bit against
// the library, and under AddressSanitizer, which catches private-array overruns no GPU run
// would.
//
// One static library a set of build options (`kyv_kernel_host_library` in this folder's
// CMakeLists.txt: window, wide digits, pow256 bits, divsteps form, and the arithmetic's form:
// the portable C by default, or with KYV_ASM_ARITH one of the CUDA build's forms, its generated
// instruction lists run on their host model, asm_host.hpp); a test executable links exactly
// one of them, since all define the functions below. A program that runs several builds
// (the scripted CUDA driver, one build a window) gives each its own NAMESPACE and reaches each
// through its `entries()` table, declared with KYV_KERNEL_HOST_ENTRIES(namespace).
//
// Running an entry point: call it with the work item's index and the launch's global size in
// `Item`, then its arguments exactly as the device kernel takes them (the header comment of
// kyvhash.cl lists them); "device" buffers are plain host arrays of the stated element
// type that the caller owns and keeps alive for the call. `launch` runs work items 0 … size - 1
// one after the other on the calling thread. Work items of one launch may also run on several
// threads at once (the index is thread-local; `hits[0]` is incremented atomically); buffers a
// kernel writes must not be read by the caller before all its items returned.
#pragma once

#include <array>
#include <cstdint>

namespace kyv::kernel_host {

struct Item {
  std::uint32_t id;    // global index in dimension 0
  std::uint32_t size;  // global size
};

// The build options of the linked library and the sizes derived from them (table_layout.h).
struct Build {
  std::uint32_t window;
  std::uint32_t wide;
  std::uint32_t pow256_bits;
  std::uint32_t digits;
  std::uint64_t curve_points;
  std::uint64_t table_curve;  // offset of the curve part in words
  std::uint64_t table_u64;    // words of the whole table buffer
};
[[nodiscard]] Build build();

// The entry points.
void kyvhash_scan(Item item, const std::uint64_t* tables, const std::uint8_t* header76,
                  std::uint32_t start_nonce, std::uint32_t nonce_count, const std::uint64_t* target,
                  std::uint32_t* hits, std::uint32_t max_hits);
void kyvhash_batch(Item item, const std::uint64_t* tables, const std::uint8_t* in,
                   std::uint32_t count, std::uint8_t* out);
void kyvmix_batch(Item item, const std::uint64_t* tables, const std::uint8_t* in,
                  std::uint32_t count, std::uint8_t* out);
void kyvhash_build_row(Item item, std::uint64_t* row, const std::uint64_t* base,
                       std::uint32_t count);

// The test probe of tests/kernel/probes.cl (internal functions by op code).
inline constexpr std::uint32_t probe_words = 32;
void kyv_probe(Item item, const std::uint64_t* tables, const std::uint64_t* in, std::uint64_t* out,
               std::uint32_t op, std::uint32_t count);

// How often the calling thread went through each rare branch of the arithmetic (KYV_RARE).
using RareCounts = std::array<std::uint64_t, 14>;
[[nodiscard]] RareCounts rare_counts();
void reset_rare_counts();

// The entry points of one build, its options, its probe and its rare counts, as plain function
// pointers.
struct Entries {
  Build (*build)();
  decltype(&kyvhash_scan) scan;
  decltype(&kyvhash_batch) batch;
  decltype(&kyvhash_build_row) build_row;
  decltype(&kyvmix_batch) mix;
  decltype(&kyv_probe) probe;
  RareCounts (*rare)();
  void (*reset_rare)();
};
[[nodiscard]] Entries entries();

// Declares the table of a build made with NAMESPACE `ns`: kyv::kernel_host::ns::entries().
#define KYV_KERNEL_HOST_ENTRIES(ns)                    \
  namespace kyv::kernel_host::ns {                     \
  [[nodiscard]] ::kyv::kernel_host::Entries entries(); \
  }

// Runs `entry` for the work items 0 … size - 1 of one launch, in order, on this thread.
template <class Entry, class... Args>
void launch(std::uint32_t size, Entry entry, Args... args) {
  for (std::uint32_t id = 0; id < size; ++id) {
    entry(Item{id, size}, args...);
  }
}

}  // namespace kyv::kernel_host
