// The kernel text as plain C++ inside a namespace of its own; see kernel_host.hpp.
#include "kernel_host.hpp"

#include <cstdint>
#include <type_traits>

#if defined(KYV_COST)
#include "asm_model.hpp"
#include "cost_int.hpp"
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
// The counting build takes the CUDA build's products, squares and folds: their instruction
// lists run on the host model and count as the generator lists them.
#define KYV_ASM_ARITH 1
namespace cost_asm {
using W = ::kyv::kernel_cost::U32;
template <int n>
void unwrap(const W* w, std::uint32_t* v) {
  for (int k = 0; k < n; ++k) {
    v[k] = w[k].v;
  }
}
template <int n>
void wrap(const std::uint32_t* v, W* w) {
  for (int k = 0; k < n; ++k) {
    w[k].v = v[k];
  }
}
template <int n, auto model, const auto& ops>
void mul(const W* a, const W* b, W* t) {
  std::uint32_t x[n], y[n], p[2 * n];
  unwrap<n>(a, x);
  unwrap<n>(b, y);
  model(x, y, p);
  wrap<2 * n>(p, t);
  ::kyv::kernel_cost::add_ops(ops);
}
template <int n, auto model, const auto& ops>
void sqr(const W* a, W* t) {
  std::uint32_t x[n], p[2 * n];
  unwrap<n>(a, x);
  model(x, p);
  wrap<2 * n>(p, t);
  ::kyv::kernel_cost::add_ops(ops);
}
template <int n, auto model, const auto& ops>
W fold(const W* t, W* r, W c32) {
  std::uint32_t x[2 * n], y[n];
  unwrap<2 * n>(t, x);
  const std::uint32_t carry = model(x, y, c32.v);
  wrap<n>(y, r);
  ::kyv::kernel_cost::add_ops(ops);
  return W{carry};
}
template <int n, auto model, const auto& ops>
W over(const W* r, W c0, W c1) {
  std::uint32_t x[n];
  unwrap<n>(r, x);
  const std::uint32_t carry = model(x, c0.v, c1.v);
  ::kyv::kernel_cost::add_ops(ops);
  return W{carry};
}
template <auto model, const auto& ops>
W secp(const W* t, W* r) {
  std::uint32_t x[16], y[8];
  unwrap<16>(t, x);
  const std::uint32_t carry = model(x, y);
  wrap<8>(y, r);
  ::kyv::kernel_cost::add_ops(ops);
  return W{carry};
}
}  // namespace cost_asm
namespace am = ::kyv::asm_model;
constexpr auto mul2_asm = cost_asm::mul<2, am::mul2, am::mul2_ops>;
constexpr auto mul4_asm = cost_asm::mul<4, am::mul4, am::mul4_ops>;
constexpr auto mul8_asm = cost_asm::mul<8, am::mul8, am::mul8_ops>;
constexpr auto mul8_halves_asm = cost_asm::mul<8, am::mul8_halves, am::mul8_halves_ops>;
constexpr auto sqr2_asm = cost_asm::sqr<2, am::sqr2, am::sqr2_ops>;
constexpr auto sqr4_asm = cost_asm::sqr<4, am::sqr4, am::sqr4_ops>;
constexpr auto sqr8_asm = cost_asm::sqr<8, am::sqr8, am::sqr8_ops>;
constexpr auto fold2_asm = cost_asm::fold<2, am::fold2, am::fold2_ops>;
constexpr auto fold4_asm = cost_asm::fold<4, am::fold4, am::fold4_ops>;
constexpr auto fold8_asm = cost_asm::fold<8, am::fold8, am::fold8_ops>;
constexpr auto fold2_low_asm = cost_asm::fold<2, am::fold2_low, am::fold2_low_ops>;
constexpr auto fold4_low_asm = cost_asm::fold<4, am::fold4_low, am::fold4_low_ops>;
constexpr auto fold8_low_asm = cost_asm::fold<8, am::fold8_low, am::fold8_low_ops>;
constexpr auto over8_asm = cost_asm::over<8, am::over8, am::over8_ops>;
constexpr auto secp8_asm = cost_asm::secp<am::secp8, am::secp8_ops>;
// The carry chains of the additions and subtractions, as the CUDA build takes them.
namespace cost_chain {
using W = ::kyv::kernel_cost::U64;
using H = ::kyv::kernel_cost::U32;
template <int n, auto model, const auto& ops>
void add(const W* a, const W* b, W* r) {
  std::uint64_t x[n], y[n], z[n];
  for (int k = 0; k < n; ++k) {
    x[k] = a[k].v;
    y[k] = b[k].v;
  }
  model(x, y, z);
  for (int k = 0; k < n; ++k) {
    r[k].v = z[k];
  }
  ::kyv::kernel_cost::add_ops(ops);
}
W sub4(const W* a, const W* b, W* r) {
  std::uint64_t x[4], y[4], z[4];
  for (int k = 0; k < 4; ++k) {
    x[k] = a[k].v;
    y[k] = b[k].v;
  }
  const std::uint64_t borrow = am::sub4w(x, y, z);
  for (int k = 0; k < 4; ++k) {
    r[k].v = z[k];
  }
  ::kyv::kernel_cost::add_ops(am::sub4w_ops);
  return W{borrow};
}
// The field's sum and difference: the full forms return nothing, those that correct limb 0
// alone what goes on out of it.
template <auto model, const auto& ops>
auto field(const W* a, const W* b, W* r, W c) {
  std::uint64_t x[4], y[4], z[4];
  for (int k = 0; k < 4; ++k) {
    x[k] = a[k].v;
    y[k] = b[k].v;
  }
  const auto finish = [&] {
    for (int k = 0; k < 4; ++k) {
      r[k].v = z[k];
    }
    ::kyv::kernel_cost::add_ops(ops);
  };
  if constexpr (std::is_void_v<decltype(model(x, y, z, c.v))>) {
    model(x, y, z, c.v);
    finish();
  } else {
    const std::uint64_t carry = model(x, y, z, c.v);
    finish();
    return W{carry};
  }
}
template <int n, auto model, const auto& ops>
void addc(H* r, H c0, H c1) {
  std::uint32_t x[n];
  cost_asm::unwrap<n>(r, x);
  model(x, c0.v, c1.v);
  cost_asm::wrap<n>(x, r);
  ::kyv::kernel_cost::add_ops(ops);
}
template <int n, auto model, const auto& ops>
H carry(H* r, H c) {
  std::uint32_t x[n];
  cost_asm::unwrap<n>(r, x);
  const std::uint32_t top = model(x, c.v);
  cost_asm::wrap<n>(x, r);
  ::kyv::kernel_cost::add_ops(ops);
  return H{top};
}
}  // namespace cost_chain
constexpr auto add2w_asm = cost_chain::add<2, am::add2w, am::add2w_ops>;
constexpr auto add4w_asm = cost_chain::add<4, am::add4w, am::add4w_ops>;
constexpr auto sub4w_asm = cost_chain::sub4;
// Each build takes one of the two forms of the field's sum and difference.
[[maybe_unused]] constexpr auto fadd4w_asm = cost_chain::field<am::fadd4w, am::fadd4w_ops>;
[[maybe_unused]] constexpr auto fsub4w_asm = cost_chain::field<am::fsub4w, am::fsub4w_ops>;
[[maybe_unused]] constexpr auto fadd4w_low_asm =
    cost_chain::field<am::fadd4w_low, am::fadd4w_low_ops>;
constexpr auto addc2_asm = cost_chain::addc<2, am::addc2, am::addc2_ops>;
constexpr auto addc4_asm = cost_chain::addc<4, am::addc4, am::addc4_ops>;
constexpr auto addc8_asm = cost_chain::addc<8, am::addc8, am::addc8_ops>;
constexpr auto over2_asm = cost_asm::over<2, am::over2, am::over2_ops>;
constexpr auto over4_asm = cost_asm::over<4, am::over4, am::over4_ops>;
constexpr auto carry4_asm = cost_chain::carry<4, am::carry4, am::carry4_ops>;
constexpr auto carry8_asm = cost_chain::carry<8, am::carry8, am::carry8_ops>;
constexpr auto carry2_at1_asm = cost_chain::carry<2, am::carry2_at1, am::carry2_at1_ops>;
constexpr auto carry4_at1_asm = cost_chain::carry<4, am::carry4_at1, am::carry4_at1_ops>;
constexpr auto carry8_at1_asm = cost_chain::carry<8, am::carry8_at1, am::carry8_at1_ops>;
#endif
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
  return Entries{build, kyvhash_scan, kyvhash_batch, kyvhash_build_row};
}
#endif

}  // namespace kyv::kernel_host
