// The CUDA build's generated inline-assembly routines (kyv_asm.h) for a host build of the kernel
// text: each `*_asm` name the text calls runs the same instruction list on its host model
// (asm_model.hpp), in the build's form of the rows (plain sums, KYV_CARRY_ROWS or
// KYV_SPLIT_PRODUCTS), with the routines that form has and no others. In the counting build
// (KYV_COST) the words are the counting integers and each routine counts the instructions its
// list holds; otherwise they are the plain integers of the dialect's host column.
//
// A fragment, as the kernel text is: included inside the namespace the text is compiled in,
// right before the text, after asm_model.hpp, <cstdint> and <type_traits> (and cost_int.hpp for
// KYV_COST) at file scope.
#if defined(KYV_COST)
using kyv_asm_word32 = ::kyv::kernel_cost::U32;
using kyv_asm_word64 = ::kyv::kernel_cost::U64;
#else
using kyv_asm_word32 = unsigned int;
using kyv_asm_word64 = unsigned long long;
#endif
namespace asm_host {
template <class W>
constexpr auto value(const W& w) {
  if constexpr (std::is_integral_v<W>) {
    return w;
  } else {
    return w.v;
  }
}
template <class W, class V>
void set(W& w, V v) {
  if constexpr (std::is_integral_v<W>) {
    w = static_cast<W>(v);
  } else {
    w.v = v;
  }
}
template <const auto& ops>
void count() {
#if defined(KYV_COST)
  ::kyv::kernel_cost::add_ops(ops);
#endif
}
template <int n, class V, class W>
void unwrap(const W* w, V* v) {
  for (int k = 0; k < n; ++k) {
    v[k] = value(w[k]);
  }
}
template <int n, class V, class W>
void wrap(const V* v, W* w) {
  for (int k = 0; k < n; ++k) {
    set(w[k], v[k]);
  }
}

using W = kyv_asm_word32;
using ::kyv::asm_model::u32;
using ::kyv::asm_model::u64;
template <int n, auto model, const auto& ops>
void mul(const W* a, const W* b, W* t) {
  u32 x[n], y[n], p[2 * n];
  unwrap<n>(a, x);
  unwrap<n>(b, y);
  model(x, y, p);
  wrap<2 * n>(p, t);
  count<ops>();
}
template <int n, auto model, const auto& ops>
void sqr(const W* a, W* t) {
  u32 x[n], p[2 * n];
  unwrap<n>(a, x);
  model(x, p);
  wrap<2 * n>(p, t);
  count<ops>();
}
template <int n, auto model, const auto& ops>
W fold(const W* t, W* r, W c32) {
  u32 x[2 * n], y[n];
  unwrap<2 * n>(t, x);
  const u32 carry = model(x, y, value(c32));
  wrap<n>(y, r);
  count<ops>();
  return W{carry};
}
template <int n, auto model, const auto& ops>
W over(const W* r, W c0, W c1) {
  u32 x[n];
  unwrap<n>(r, x);
  const u32 carry = model(x, value(c0), value(c1));
  count<ops>();
  return W{carry};
}
template <auto model, const auto& ops>
W secp(const W* t, W* r) {
  u32 x[16], y[8];
  unwrap<16>(t, x);
  const u32 carry = model(x, y);
  wrap<8>(y, r);
  count<ops>();
  return W{carry};
}

// The carry chains of the additions and subtractions: on 64-bit limbs, and on 32-bit words (H).
using L = kyv_asm_word64;
using H = kyv_asm_word32;
template <int n, auto model, const auto& ops>
void add(const L* a, const L* b, L* r) {
  u64 x[n], y[n], z[n];
  unwrap<n>(a, x);
  unwrap<n>(b, y);
  model(x, y, z);
  wrap<n>(z, r);
  count<ops>();
}
template <auto model, const auto& ops>
L sub4(const L* a, const L* b, L* r) {
  u64 x[4], y[4], z[4];
  unwrap<4>(a, x);
  unwrap<4>(b, y);
  const u64 borrow = model(x, y, z);
  wrap<4>(z, r);
  count<ops>();
  return L{borrow};
}
// The field's sum and difference: the full forms return nothing, those that correct limb 0
// alone what goes on out of it.
template <auto model, const auto& ops>
auto field(const L* a, const L* b, L* r, L c) {
  u64 x[4], y[4], z[4];
  unwrap<4>(a, x);
  unwrap<4>(b, y);
  const auto finish = [&] {
    wrap<4>(z, r);
    count<ops>();
  };
  if constexpr (std::is_void_v<decltype(model(x, y, z, value(c)))>) {
    model(x, y, z, value(c));
    finish();
  } else {
    const u64 carry = model(x, y, z, value(c));
    finish();
    return L{carry};
  }
}
template <int n, auto model, const auto& ops>
void addc(H* r, H c0, H c1) {
  u32 x[n];
  unwrap<n>(r, x);
  model(x, value(c0), value(c1));
  wrap<n>(x, r);
  count<ops>();
}
template <int n, auto model, const auto& ops>
H carry(H* r, H c) {
  u32 x[n];
  unwrap<n>(r, x);
  const u32 top = model(x, value(c));
  wrap<n>(x, r);
  count<ops>();
  return H{top};
}
}  // namespace asm_host

namespace am = ::kyv::asm_model;
// The products, squares and folds of the build's form.
#if defined(KYV_SPLIT_PRODUCTS)
namespace asm_form = am::split;
#elif defined(KYV_CARRY_ROWS)
namespace asm_form = am::carry_rows;
#else
namespace asm_form = am;
#endif
[[maybe_unused]] constexpr auto mul2_asm = asm_host::mul<2, asm_form::mul2, asm_form::mul2_ops>;
[[maybe_unused]] constexpr auto mul4_asm = asm_host::mul<4, asm_form::mul4, asm_form::mul4_ops>;
[[maybe_unused]] constexpr auto mul8_asm = asm_host::mul<8, asm_form::mul8, asm_form::mul8_ops>;
[[maybe_unused]] constexpr auto sqr2_asm = asm_host::sqr<2, asm_form::sqr2, asm_form::sqr2_ops>;
[[maybe_unused]] constexpr auto sqr4_asm = asm_host::sqr<4, asm_form::sqr4, asm_form::sqr4_ops>;
[[maybe_unused]] constexpr auto sqr8_asm = asm_host::sqr<8, asm_form::sqr8, asm_form::sqr8_ops>;
[[maybe_unused]] constexpr auto fold2_asm = asm_host::fold<2, asm_form::fold2, asm_form::fold2_ops>;
[[maybe_unused]] constexpr auto fold4_asm = asm_host::fold<4, asm_form::fold4, asm_form::fold4_ops>;
[[maybe_unused]] constexpr auto fold8_asm = asm_host::fold<8, asm_form::fold8, asm_form::fold8_ops>;
#if !defined(KYV_SPLIT_PRODUCTS) && !defined(KYV_CARRY_ROWS)
// The plain-sum rows' own: the product by halves and the folds by C < 2^8.
[[maybe_unused]] constexpr auto mul8_halves_asm =
    asm_host::mul<8, am::mul8_halves, am::mul8_halves_ops>;
[[maybe_unused]] constexpr auto fold2_low_asm = asm_host::fold<2, am::fold2_low, am::fold2_low_ops>;
[[maybe_unused]] constexpr auto fold4_low_asm = asm_host::fold<4, am::fold4_low, am::fold4_low_ops>;
[[maybe_unused]] constexpr auto fold8_low_asm = asm_host::fold<8, am::fold8_low, am::fold8_low_ops>;
#endif
#if !defined(KYV_SPLIT_PRODUCTS)
// The secp256k1 reduction and the canonical test of both row forms (the split form keeps the
// portable ones).
[[maybe_unused]] constexpr auto secp8_asm = asm_host::secp<asm_form::secp8, asm_form::secp8_ops>;
[[maybe_unused]] constexpr auto over8_asm = asm_host::over<8, am::over8, am::over8_ops>;
#endif
// The carry chains, in every form.
[[maybe_unused]] constexpr auto add2w_asm = asm_host::add<2, am::add2w, am::add2w_ops>;
[[maybe_unused]] constexpr auto add4w_asm = asm_host::add<4, am::add4w, am::add4w_ops>;
[[maybe_unused]] constexpr auto sub4w_asm = asm_host::sub4<am::sub4w, am::sub4w_ops>;
[[maybe_unused]] constexpr auto fadd4w_asm = asm_host::field<am::fadd4w, am::fadd4w_ops>;
[[maybe_unused]] constexpr auto fsub4w_asm = asm_host::field<am::fsub4w, am::fsub4w_ops>;
[[maybe_unused]] constexpr auto fadd4w_low_asm =
    asm_host::field<am::fadd4w_low, am::fadd4w_low_ops>;
[[maybe_unused]] constexpr auto addc2_asm = asm_host::addc<2, am::addc2, am::addc2_ops>;
[[maybe_unused]] constexpr auto addc4_asm = asm_host::addc<4, am::addc4, am::addc4_ops>;
[[maybe_unused]] constexpr auto addc8_asm = asm_host::addc<8, am::addc8, am::addc8_ops>;
[[maybe_unused]] constexpr auto over2_asm = asm_host::over<2, am::over2, am::over2_ops>;
[[maybe_unused]] constexpr auto over4_asm = asm_host::over<4, am::over4, am::over4_ops>;
[[maybe_unused]] constexpr auto carry4_asm = asm_host::carry<4, am::carry4, am::carry4_ops>;
[[maybe_unused]] constexpr auto carry8_asm = asm_host::carry<8, am::carry8, am::carry8_ops>;
[[maybe_unused]] constexpr auto carry2_at1_asm =
    asm_host::carry<2, am::carry2_at1, am::carry2_at1_ops>;
[[maybe_unused]] constexpr auto carry4_at1_asm =
    asm_host::carry<4, am::carry4_at1, am::carry4_at1_ops>;
[[maybe_unused]] constexpr auto carry8_at1_asm =
    asm_host::carry<8, am::carry8_at1, am::carry8_at1_ops>;
