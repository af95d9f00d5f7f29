// Integers that count the GPU work done on them: the kernel text's counting host build
// (KYV_COST) takes these as its u32, u64, i32 and i64, so one run of a kernel tallies the 32-bit
// instructions a card would execute for it. Results are those of the plain integers.
//
// The model, per operation on the values (a value that fits 32 bits is taken as known to, as a
// compiler knows of a zero- or sign-extended word or a small constant):
//   32-bit product                   mul.lo
//   64-bit product of two words      mul.wide; added to at once, it is one mad.wide instead
//   64-bit product, wider operands   mul.wide plus a mul.lo per wide operand
//   high 64 bits of a 64-bit product one mul.hi and three mul.wide, four carry additions
//   64-bit addition or subtraction   two carry additions (add.cc, addc)
//   other 64-bit operations          two other instructions; 32-bit ones one
//   a read of a registered table     one table load
// The routines written as instruction lists (the generated inline assembly) count their own
// instructions, see `add_ops`. Multiply slots weigh what the multiply pipe spends: one for a
// 32-bit low product, two for a high or wide one. Counts go to the calling thread's stage.
#pragma once

#include <array>
#include <climits>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace kyv::kernel_cost {

enum Kind : int {
  mul_lo,
  mul_hi,
  mul_wide,
  mad_lo,  // multiply-adds without carry in or out
  mad_hi,
  mad_wide,
  mad_lo_cc,  // multiply-adds in a carry chain
  mad_hi_cc,
  carry_add,
  table_load,
  other,
  kinds
};
// Multiply slots of one instruction of each kind.
inline constexpr std::array<std::uint64_t, kinds> slot_weight = {1, 2, 2, 1, 2, 2, 1, 2, 0, 0, 0};
inline constexpr int max_stages = 20;
using StageCounts = std::array<std::uint64_t, kinds>;
using Counts = std::array<StageCounts, max_stages>;

// Modular products and squarings by operand size in 32-bit words (index log2(words) - 1: 2, 4
// and 8 words), for the schoolbook figure.
inline constexpr int product_sizes = 3;
struct ProductCounts {
  std::array<std::uint64_t, product_sizes> products{};
  std::array<std::uint64_t, product_sizes> squarings{};
};

struct Tally {
  Counts counts{};
  std::array<ProductCounts, max_stages> products{};
  int stage = 0;
  const void* table_begin = nullptr;
  const void* table_end = nullptr;
  std::uint64_t product = 0;  // the last product of two words, while not yet added to
  bool product_live = false;
};
inline thread_local Tally tally;

inline void add(Kind kind, std::uint64_t n = 1) {
  tally.counts[static_cast<std::size_t>(tally.stage)][kind] += n;
}

template <class T>
struct Int;

template <class T>
struct IsInt : std::false_type {};
template <class T>
struct IsInt<Int<T>> : std::true_type {};

template <class T>
constexpr auto raw(T v) {
  if constexpr (IsInt<T>::value) {
    return v.v;
  } else {
    return v;
  }
}

// The result of mixing two operand types: counted when the plain result has 32 or 64 bits (a
// long, as of a UL literal, counts as the one of its size), plain otherwise.
template <class R>
constexpr auto wrap(R r) {
  if constexpr (!std::is_integral_v<R> || sizeof(R) < 4) {
    return r;
  } else if constexpr (sizeof(R) == 8) {
    using T = std::conditional_t<std::is_signed_v<R>, long long, unsigned long long>;
    return Int<T>{static_cast<T>(r)};
  } else {
    using T = std::conditional_t<std::is_signed_v<R>, int, unsigned>;
    return Int<T>{static_cast<T>(r)};
  }
}

template <class T>
struct Int {
  T v;
  constexpr Int() : v(0) {}
  template <class I>
    requires std::integral<I>
  constexpr Int(I x) : v(static_cast<T>(x)) {}
  template <class U>
  constexpr Int(Int<U> x) : v(static_cast<T>(x.v)) {}
  constexpr Int(const Int& o) : v(o.v) { note_read(&o); }
  constexpr Int& operator=(const Int& o) {
    note_read(&o);
    v = o.v;
    return *this;
  }
  constexpr operator T() const { return v; }

  static constexpr void note_read(const void* p) {
    if (!std::is_constant_evaluated() && p >= tally.table_begin && p < tally.table_end) {
      add(table_load);
    }
  }
};

template <class A, class B>
concept Operands = (IsInt<A>::value || IsInt<B>::value) && (IsInt<A>::value || std::integral<A>) &&
                   (IsInt<B>::value || std::integral<B>);

template <class R>
constexpr void count_plain(int n32) {
  if constexpr (sizeof(R) == 8) {
    add(other, 2 * static_cast<std::uint64_t>(n32));
  } else {
    add(other, static_cast<std::uint64_t>(n32));
  }
}

// Whether an operand of a product of type R fits one 32-bit word of R's signedness.
template <class R, class T>
constexpr bool narrow(T x) {
  if constexpr (std::is_signed_v<R>) {
    const auto v = static_cast<long long>(x);
    return v >= INT32_MIN && v <= INT32_MAX;
  } else {
    return static_cast<std::uint64_t>(x) >> 32 == 0;
  }
}

template <class A, class B>
  requires Operands<A, B>
constexpr auto operator*(A a, B b) {
  const auto r = raw(a) * raw(b);
  if constexpr (sizeof(r) == 8) {
    using R = decltype(r);
    const bool nx = narrow<R>(raw(a)), ny = narrow<R>(raw(b));
    add(mul_wide);
    add(mul_lo, (nx ? 0 : 1) + (ny ? 0 : 1));
    tally.product = static_cast<std::uint64_t>(r);
    tally.product_live = nx && ny;
    return wrap(r);
  } else {
    add(mul_lo);
    return wrap(r);
  }
}

template <class A, class B>
  requires Operands<A, B>
constexpr auto operator+(A a, B b) {
  const auto r = raw(a) + raw(b);
  if constexpr (sizeof(r) == 8) {
    const bool fused = tally.product_live && (static_cast<std::uint64_t>(raw(a)) == tally.product ||
                                              static_cast<std::uint64_t>(raw(b)) == tally.product);
    tally.product_live = false;
    if (fused) {  // the product's mul.wide becomes a mad.wide
      add(mul_wide, static_cast<std::uint64_t>(-1));
      add(mad_wide);
    } else {
      add(carry_add, 2);
    }
  } else {
    add(other);
  }
  return wrap(r);
}

template <class A, class B>
  requires Operands<A, B>
constexpr auto operator-(A a, B b) {
  const auto r = raw(a) - raw(b);
  if constexpr (sizeof(r) == 8) {
    add(carry_add, 2);
  } else {
    add(other);
  }
  return wrap(r);
}

#define KYV_COST_PLAIN_OP(op)            \
  template <class A, class B>            \
    requires Operands<A, B>              \
  constexpr auto operator op(A a, B b) { \
    const auto r = raw(a) op raw(b);     \
    count_plain<decltype(r)>(1);         \
    return wrap(r);                      \
  }
KYV_COST_PLAIN_OP(&)
KYV_COST_PLAIN_OP(|)
KYV_COST_PLAIN_OP(^)
KYV_COST_PLAIN_OP(/)
KYV_COST_PLAIN_OP(%)
#undef KYV_COST_PLAIN_OP

// Shifts take the left operand's type.
template <class A, class B>
  requires Operands<A, B>
constexpr auto operator<<(A a, B b) {
  const auto r = raw(a) << raw(b);
  count_plain<decltype(r)>(1);
  return wrap(r);
}
template <class A, class B>
  requires Operands<A, B>
constexpr auto operator>>(A a, B b) {
  const auto r = raw(a) >> raw(b);
  count_plain<decltype(r)>(1);
  return wrap(r);
}

// Compared in the operands' common type, as the plain integers are.
#define KYV_COST_COMPARE(op)                                 \
  template <class A, class B>                                \
    requires Operands<A, B>                                  \
  constexpr bool operator op(A a, B b) {                     \
    using R = decltype(raw(a) + raw(b));                     \
    count_plain<R>(1);                                       \
    return static_cast<R>(raw(a)) op static_cast<R>(raw(b)); \
  }
KYV_COST_COMPARE(==)
KYV_COST_COMPARE(!=)
KYV_COST_COMPARE(<)
KYV_COST_COMPARE(<=)
KYV_COST_COMPARE(>)
KYV_COST_COMPARE(>=)
#undef KYV_COST_COMPARE

template <class T>
constexpr Int<T> operator~(Int<T> a) {
  count_plain<T>(1);
  return Int<T>{static_cast<T>(~a.v)};
}
template <class T>
constexpr Int<T> operator-(Int<T> a) {
  count_plain<T>(1);
  return Int<T>{static_cast<T>(-a.v)};
}
template <class T>
constexpr bool operator!(Int<T> a) {
  count_plain<T>(1);
  return !a.v;
}

#define KYV_COST_ASSIGN(op)                          \
  template <class T, class B>                        \
    requires Operands<Int<T>, B>                     \
  constexpr Int<T>& operator op##=(Int<T>& a, B b) { \
    a = Int<T>(a op b);                              \
    return a;                                        \
  }
KYV_COST_ASSIGN(+)
KYV_COST_ASSIGN(-)
KYV_COST_ASSIGN(*)
KYV_COST_ASSIGN(&)
KYV_COST_ASSIGN(|)
KYV_COST_ASSIGN(^)
KYV_COST_ASSIGN(<<)
KYV_COST_ASSIGN(>>)
#undef KYV_COST_ASSIGN

template <class T>
constexpr Int<T>& operator++(Int<T>& a) {
  return a += 1;
}
template <class T>
constexpr Int<T> operator++(Int<T>& a, int) {
  const Int<T> old = a;
  a += 1;
  return old;
}
template <class T>
constexpr Int<T>& operator--(Int<T>& a) {
  return a -= 1;
}

using U32 = Int<unsigned>;
using U64 = Int<unsigned long long>;
using I32 = Int<int>;
using I64 = Int<long long>;

// The high 64 bits of a 64-bit product.
inline U64 kyv_cost_mulhi64(U64 a, U64 b) {
  add(mul_hi);
  add(mul_wide, 3);
  add(carry_add, 4);
  return U64{static_cast<unsigned long long>((static_cast<unsigned __int128>(a.v) * b.v) >> 64)};
}

// The 32-bit halves of a 64-bit word and back: register moves, free. A funnel shift of two
// words (shf, the low word of hi:lo shifted right by n % 32): one instruction.
inline void kyv_cost_split64(U64 x, U32* lo, U32* hi) {
  lo->v = static_cast<unsigned>(x.v);
  hi->v = static_cast<unsigned>(x.v >> 32);
}
inline U64 kyv_cost_join64(U32 lo, U32 hi) {
  return U64{static_cast<unsigned long long>(hi.v) << 32 | lo.v};
}
inline U32 kyv_cost_shf_r32(U32 lo, U32 hi, unsigned n) {
  add(other);
  return U32{
      static_cast<unsigned>((static_cast<unsigned long long>(hi.v) << 32 | lo.v) >> (n % 32))};
}

// One modular product or squaring of `words` 32-bit words, with its reduction.
inline void note_product(int words, bool square) {
  const int k = words >= 8 ? 2 : (words >= 4 ? 1 : 0);
  auto& p = tally.products[static_cast<std::size_t>(tally.stage)];
  ++(square ? p.squarings : p.products)[static_cast<std::size_t>(k)];
}

// Schoolbook multiply slots of n-word operands: every 32 x 32 -> 64-bit partial product one wide
// multiply (two slots), n^2 of them for a product and n(n + 1)/2 for a squaring, then the
// reduction's n word-by-constant products and one more for the carry word.
constexpr std::uint64_t schoolbook_slots(std::uint64_t n, bool square) {
  const std::uint64_t partial = square ? n * (n + 1) / 2 : n * n;
  return 2 * (partial + n + 1);
}
inline std::uint64_t schoolbook_slots(const ProductCounts& p) {
  std::uint64_t slots = 0;
  for (int k = 0; k < product_sizes; ++k) {
    const std::uint64_t n = 2ULL << k;
    slots += p.products[static_cast<std::size_t>(k)] * schoolbook_slots(n, false) +
             p.squarings[static_cast<std::size_t>(k)] * schoolbook_slots(n, true);
  }
  return slots;
}

inline std::uint64_t slots(const StageCounts& c) {
  std::uint64_t s = 0;
  for (int k = 0; k < kinds; ++k) {
    s += slot_weight[static_cast<std::size_t>(k)] * c[static_cast<std::size_t>(k)];
  }
  return s;
}

// The instructions of one routine written as an instruction list, as its generator counts
// them (Ops of asm_model.hpp): multiplies, multiply-adds in a carry chain, additions in a carry
// chain and moves.
template <class Ops>
void add_ops(const Ops& ops) {
  add(mul_lo, ops.mul_lo);
  add(mul_hi, ops.mul_hi);
  add(mul_wide, ops.mul_wide);
  add(mad_wide, ops.mad_wide);
  add(mad_lo_cc, ops.mad_lo);
  add(mad_hi_cc, ops.mad_hi);
  add(carry_add, ops.add);
  add(other, ops.mov);
}

}  // namespace kyv::kernel_cost
