#include "uint.hpp"

#include <gtest/gtest.h>

#include "product_paths.hpp"

#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kyv::detail {
// Failure messages show values as hexadecimal numbers, most significant digit first.
template <std::size_t L>
void PrintTo(const UInt<L>& x, std::ostream* os) {
  std::string s = "0x";
  for (std::size_t i = L; i-- > 0;) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x.v[i]));
    s += buf;
  }
  *os << s;
}
}  // namespace kyv::detail

namespace {

using kyv::detail::from_hex;
using kyv::detail::Mod;
using kyv::detail::Path;
using kyv::detail::UInt;
using U4 = UInt<4>;
using P = Mod<4, 36113>;

template <std::size_t L>
constexpr UInt<L> small(std::uint64_t x) {
  UInt<L> r{};
  r.v[0] = x;
  return r;
}

template <std::size_t L>
UInt<L> all_ones() {
  return ~UInt<L>{};
}

template <std::size_t L>
UInt<L> random_value(std::mt19937_64& rng) {
  UInt<L> r{};
  for (auto& limb : r.v) {
    limb = rng();
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// UInt operations

TEST(UInt, AdditionWrapsAndCarriesThroughAllLimbs) {
  const auto ones = all_ones<4>();
  EXPECT_EQ(ones + small<4>(1), U4{});
  EXPECT_EQ(U4({~0ull, ~0ull, 5, 0}) + small<4>(1), U4({0, 0, 6, 0}));
  EXPECT_EQ(UInt<1>{{~0ull}} + UInt<1>{{2}}, UInt<1>{{1}});
}

TEST(UInt, BitwiseOperations) {
  const UInt<2> a{{0xff00ff00ff00ff00, 0x0123456789abcdef}};
  const UInt<2> b{{0x0f0f0f0f0f0f0f0f, 0xffffffff00000000}};
  EXPECT_EQ(a ^ b, (UInt<2>{{0xf00ff00ff00ff00f, 0xfedcba9889abcdef}}));
  EXPECT_EQ(a & b, (UInt<2>{{0x0f000f000f000f00, 0x0123456700000000}}));
  EXPECT_EQ(a | b, (UInt<2>{{0xff0fff0fff0fff0f, 0xffffffff89abcdef}}));
  EXPECT_EQ(~a, (UInt<2>{{0x00ff00ff00ff00ff, 0xfedcba9876543210}}));
}

TEST(UInt, RotationsAndShiftsCrossLimbBoundaries) {
  const UInt<4> x = from_hex<4>(
      "8000000000000001"
      "0000000000000000"
      "ffffffff00000000"
      "0123456789abcdef");
  struct Case {
    unsigned n;
    UInt<4> ror;
    UInt<4> shr;
  };
  const Case cases[] = {
      {4,
       from_hex<4>("f800000000000000"
                   "1000000000000000"
                   "0ffffffff0000000"
                   "00123456789abcde"),
       from_hex<4>("0800000000000000"
                   "1000000000000000"
                   "0ffffffff0000000"
                   "00123456789abcde")},
      {64,
       from_hex<4>("0123456789abcdef"
                   "8000000000000001"
                   "0000000000000000"
                   "ffffffff00000000"),
       from_hex<4>("0000000000000000"
                   "8000000000000001"
                   "0000000000000000"
                   "ffffffff00000000")},
      {68,
       from_hex<4>("00123456789abcde"
                   "f800000000000000"
                   "1000000000000000"
                   "0ffffffff0000000"),
       from_hex<4>("0000000000000000"
                   "0800000000000000"
                   "1000000000000000"
                   "0ffffffff0000000")},
      {255,
       from_hex<4>("0000000000000002"
                   "0000000000000001"
                   "fffffffe00000000"
                   "02468acf13579bdf"),
       from_hex<4>("0000000000000000"
                   "0000000000000000"
                   "0000000000000000"
                   "0000000000000001")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(kyv::detail::ror(x, c.n), c.ror);
    EXPECT_EQ(kyv::detail::shr(x, c.n), c.shr);
    // Rotating left by n undoes rotating right by n, and equals rotating right by 256 - n.
    EXPECT_EQ(kyv::detail::rol(c.ror, c.n), x);
    EXPECT_EQ(kyv::detail::rol(x, c.n), kyv::detail::ror(x, 256 - c.n));
  }
  EXPECT_EQ(kyv::detail::shr(x, 0), x);
  EXPECT_EQ(kyv::detail::ror(UInt<1>{{0x1}}, 1), UInt<1>{{0x8000000000000000}});
}

TEST(UInt, ComparisonUsesTheMostSignificantLimbFirst) {
  const U4 a{{~0ull, 0, 0, 1}};
  const U4 b{{0, 0, 0, 2}};
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_LT((U4{{1, 0, 0, 0}}), (U4{{0, 1, 0, 0}}));
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);
  EXPECT_LE(a, a);
}

TEST(UInt, WideningZeroFillsTheUpperLimbs) {
  EXPECT_EQ(kyv::detail::widen<2>(UInt<1>{{7}}), (UInt<2>{{7, 0}}));
  EXPECT_EQ(kyv::detail::widen<8>(U4{{1, 2, 3, 4}}), (UInt<8>{{1, 2, 3, 4, 0, 0, 0, 0}}));
}

// ---------------------------------------------------------------------------------------------
// Mod<L,C>::mul, for all eight moduli

template <class M>
class ModTest : public ::testing::Test {};
using AllMods = ::testing::Types<Mod<1, 59>, Mod<1, 1469>, Mod<2, 159>, Mod<2, 15449>, Mod<4, 189>,
                                 Mod<4, 36113>, Mod<8, 569>, Mod<8, 38117>>;
TYPED_TEST_SUITE(ModTest, AllMods);

TYPED_TEST(ModTest, EdgeValues) {
  using M = TypeParam;
  using V = typename M::U;
  constexpr std::size_t L = M::limbs;
  const V p = M::modulus;
  const V p_minus_1 = M::canonical(p + all_ones<L>());
  const V one = small<L>(1);
  EXPECT_EQ(M::mul(p_minus_1, p_minus_1), one);
  EXPECT_EQ(M::mul(p_minus_1, one), p_minus_1);
  EXPECT_EQ(M::mul(all_ones<L>(), one), small<L>(M::c - 1));
  EXPECT_EQ(M::canonical(all_ones<L>()), small<L>(M::c - 1));
  EXPECT_EQ(M::canonical(p), V{});
  EXPECT_EQ(M::canonical(p_minus_1), p_minus_1);
  EXPECT_EQ(M::mul(p, one), V{});
  // (2^(64L) - 1)^2 ≡ (C - 1)^2.
  EXPECT_EQ(M::mul(all_ones<L>(), all_ones<L>()), small<L>((M::c - 1) * (M::c - 1)));
  EXPECT_EQ(M::sqr(all_ones<L>()), small<L>((M::c - 1) * (M::c - 1)));
  EXPECT_EQ(M::sqr(p_minus_1), one);
  EXPECT_EQ(M::sqr(p), V{});

  std::mt19937_64 rng(L * 100000 + M::c);
  for (int i = 0; i < 200; ++i) {
    const V x = random_value<L>(rng);
    const V y = random_value<L>(rng);
    EXPECT_EQ(M::mul(x, V{}), V{});
    EXPECT_EQ(M::mul(x, y), M::mul(y, x));
    EXPECT_EQ(M::sqr(x), M::mul(x, x));
    EXPECT_TRUE(M::is_canonical(M::mul(x, y)));
    // An input in [p, 2^(64L)) stands for its residue.
    const V high = p + small<L>(rng() % M::c);  // p + k, k < C, stays below 2^(64L)
    EXPECT_EQ(M::mul(high, x), M::mul(M::canonical(high), x));
    // Distributivity over a product with a small factor: x·(y·2) = (x·y)·2.
    EXPECT_EQ(M::mul(x, M::mul(y, small<L>(2))), M::mul(M::mul(x, y), small<L>(2)));
  }
}

// The 4-limb product has a hand-scheduled form for x86-64; evaluated at compile time the
// portable form runs instead, and both must agree.
TEST(ModTest4, CompileTimeAndRunTimeProductsAgree) {
  using M = Mod<4, 189>;
  using N = Mod<4, 36113>;
  constexpr U4 x = from_hex<4>("fedcba9876543210f0e1d2c3b4a5968778695a4b3c2d1e0f0123456789abcdef");
  constexpr U4 y = from_hex<4>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff43");
  constexpr U4 z = from_hex<4>("8000000000000000000000000000000000000000000000000000000000000001");
  constexpr U4 m1 = M::mul(x, y);
  constexpr U4 m2 = M::mul(y, y);
  constexpr U4 m3 = M::mul(z, x);
  constexpr U4 n1 = N::mul(x, y);
  constexpr U4 n2 = N::mul(z, z);
  static_assert(M::mul(small<4>(3), small<4>(5)) == small<4>(15));
  U4 rx = x, ry = y, rz = z;  // run-time copies, so the calls below are not folded
  EXPECT_EQ(M::mul(rx, ry), m1);
  EXPECT_EQ(M::mul(ry, ry), m2);
  EXPECT_EQ(M::mul(rz, rx), m3);
  EXPECT_EQ(N::mul(rx, ry), n1);
  EXPECT_EQ(N::mul(rz, rz), n2);
}

// Every path's 4-limb products and squares against the same products evaluated when the test
// was built (the plain C++ form), over every pair of the edge values: carries out of every limb,
// inputs at and above p, results at the edges of the range.
template <class M>
struct CompileTimeProducts {
  static constexpr auto values = product_paths::edge_values(M::c);
  static constexpr auto products = [] {
    std::array<std::array<U4, product_paths::edge_count>, product_paths::edge_count> r{};
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t j = 0; j < values.size(); ++j) {
        r[i][j] = M::mul(values[i], values[j]);
      }
    }
    return r;
  }();
};

template <class M, Path Q>
void check_products_on() {
  using T = CompileTimeProducts<M>;
  for (std::size_t i = 0; i < T::values.size(); ++i) {
    const U4 x = T::values[i];  // a run-time copy, so the calls below are not folded
    EXPECT_EQ(M::template sqr<Q>(x), T::products[i][i]) << "square of value " << i;
    for (std::size_t j = 0; j < T::values.size(); ++j) {
      EXPECT_EQ(M::template mul<Q>(x, T::values[j]), T::products[i][j])
          << "values " << i << " and " << j;
    }
  }
}

TEST(ModTest4, EveryPathAgreesWithCompileTimeProductsOnEdgeValues) {
  product_paths::for_each_path([](auto path) {
    check_products_on<Mod<4, 189>, decltype(path)::value>();
    check_products_on<Mod<4, 36113>, decltype(path)::value>();
  });
  if (!kyv::detail::path_supported(Path::bmi2_adx)) {
    std::printf("this processor lacks BMI2 or ADX: the bmi2_adx path was not run\n");
  }
}

// The congruent products of the power chains end in a value below 2^(64L) that is only
// congruent to the product; made canonical it must be the product. Two products by all ones
// whose first fold leaves a top word of 1 (so 2^(64L) ≡ C is added once more) make that addition
// carry out of the low limb, and out of the whole value: the branches that ordinary products
// take about once in 2^32.
// b = 2^64 + 1: (2^(64L) - 1)·b folds to 2^(64L) + (C - 1)·2^64 - 1, whose low limb is all ones.
// b = ceil(2^(64L) / (C - 1)): it folds to 2^(64L) + (C - 1)·b - C, whose low 64L bits plus C
// reach 2^(64L).
template <class M, Path Q>
void check_rare_carries_on() {
  using U = typename M::U;
  constexpr std::size_t L = M::limbs;
  U low_carry{};  // for one limb, the low limb is the top: not taken
  low_carry.v[0] = 1;
  if constexpr (L > 1) {
    low_carry.v[1] = 1;
  }
  U top_carry{};  // by long division of 2^(64L) - 1 limb by limb, then one more
  kyv::detail::u128 rest = 0;
  for (std::size_t k = L; k-- > 0;) {
    rest = (rest << 64) | ~std::uint64_t{0};
    top_carry.v[k] = static_cast<std::uint64_t>(rest / (M::c - 1));
    rest %= M::c - 1;
  }
  top_carry = top_carry + small<L>(1);  // 2^(64L) - 1 is odd, C - 1 even: never exact
  for (const U& b : {low_carry, top_carry}) {
    if (L == 1 && b == low_carry) {
      continue;
    }
    SCOPED_TRACE(b == top_carry ? "carry out of the top" : "carry out of the low limb");
    // The fixture does what it says: the fold's top word is 1 and adding C carries.
    const auto wide = M::wide_product(all_ones<L>(), b);
    kyv::detail::u128 fold = 0;
    U t{};
    for (std::size_t k = 0; k < L; ++k) {
      fold += static_cast<kyv::detail::u128>(wide[L + k]) * M::c + wide[k];
      t.v[k] = static_cast<std::uint64_t>(fold);
      fold >>= 64;
    }
    ASSERT_EQ(fold, 1u);
    ASSERT_LT(t.v[0] + M::c, t.v[0]);
    EXPECT_EQ(b == top_carry, t + small<L>(M::c) < t);
    const U expected = M::reduce(wide);
    EXPECT_EQ(M::canonical(M::template mul_congruent<Q>(all_ones<L>(), b)), expected);
    EXPECT_EQ(M::canonical(M::template mul_congruent<Q>(b, all_ones<L>())), expected);
    EXPECT_EQ(M::template mul<Q>(all_ones<L>(), b), expected);
  }
}

template <class M, Path Q>
void check_congruent_products_on() {
  using T = CompileTimeProducts<M>;
  for (std::size_t i = 0; i < T::values.size(); ++i) {
    const U4 x = T::values[i];
    EXPECT_EQ(M::canonical(M::template sqr_congruent<Q>(x)), T::products[i][i])
        << "square of value " << i;
    for (std::size_t j = 0; j < T::values.size(); ++j) {
      EXPECT_EQ(M::canonical(M::template mul_congruent<Q>(x, T::values[j])), T::products[i][j])
          << "values " << i << " and " << j;
    }
  }
  check_rare_carries_on<M, Q>();
}

// The 1- and 2-limb forms over the limbs and halves of the edge values and values at the edges
// of 2^(64L) - C, against the portable product reduced; also the canonical products.
template <class M, Path Q>
void check_congruent_products_small_on() {
  using U = typename M::U;
  constexpr std::size_t L = M::limbs;
  std::vector<U> values;
  for (const U4& e : product_paths::edge_values(M::c)) {
    for (std::size_t k = 0; k < 4; k += L) {
      U x{};
      for (std::size_t i = 0; i < L; ++i) {
        x.v[i] = e.v[k + i];
      }
      values.push_back(x);
    }
  }
  values.push_back(M::modulus);
  values.push_back(M::modulus + small<L>(1));
  values.push_back(M::modulus + ~small<L>(0));  // p - 1
  for (const U& x : values) {
    EXPECT_EQ(M::canonical(M::template sqr_congruent<Q>(x)), M::reduce(M::wide_product(x, x)))
        << x.v[L - 1] << ":" << x.v[0];
    for (const U& y : values) {
      const U expected = M::reduce(M::wide_product(x, y));
      EXPECT_EQ(M::canonical(M::template mul_congruent<Q>(x, y)), expected)
          << x.v[L - 1] << ":" << x.v[0] << " times " << y.v[L - 1] << ":" << y.v[0];
      EXPECT_EQ(M::template mul<Q>(x, y), expected);
    }
  }
  check_rare_carries_on<M, Q>();
}

TEST(CongruentProducts, EveryPathMadeCanonicalGivesTheProducts) {
  product_paths::for_each_path([](auto path) {
    check_congruent_products_on<Mod<4, 189>, decltype(path)::value>();
    check_congruent_products_on<Mod<4, 36113>, decltype(path)::value>();
    check_congruent_products_small_on<Mod<2, 159>, decltype(path)::value>();
    check_congruent_products_small_on<Mod<2, 15449>, decltype(path)::value>();
    check_congruent_products_small_on<Mod<1, 59>, decltype(path)::value>();
    check_congruent_products_small_on<Mod<1, 1469>, decltype(path)::value>();
  });
}

// KYV_PRODUCT_PATH may only narrow the path: a name no faster than the processor's fastest path
// is taken, a faster one or any other text is refused and the fastest path kept.
TEST(ProductPath, TheVariableOnlyNarrowsTheChoice) {
  using kyv::detail::choose_path;
  using Refusal = kyv::detail::PathChoice::Refusal;
  struct Case {
    const char* wanted;
    Path fastest;
    Path path;
    Refusal refusal;
  };
  const Case cases[] = {
      {nullptr, Path::avx512_ifma, Path::avx512_ifma, Refusal::none},
      {"", Path::bmi2_adx, Path::bmi2_adx, Refusal::none},
      {"baseline", Path::avx512_ifma, Path::baseline, Refusal::none},
      {"bmi2_adx", Path::avx512_ifma, Path::bmi2_adx, Refusal::none},
      {"avx512_ifma", Path::avx512_ifma, Path::avx512_ifma, Refusal::none},
      {"avx2", Path::avx512_ifma, Path::avx2, Refusal::none},
      {"avx2", Path::avx2, Path::avx2, Refusal::none},
      {"bmi2_adx", Path::avx2, Path::bmi2_adx, Refusal::none},
      {"avx512_ifma", Path::avx2, Path::avx2, Refusal::lacking},
      {"avx2", Path::bmi2_adx, Path::bmi2_adx, Refusal::lacking},
      {"baseline", Path::baseline, Path::baseline, Refusal::none},
      {"bmi2_adx", Path::bmi2_adx, Path::bmi2_adx, Refusal::none},
      {"avx512_ifma", Path::bmi2_adx, Path::bmi2_adx, Refusal::lacking},
      {"bmi2_adx", Path::baseline, Path::baseline, Refusal::lacking},
      {"avx512_ifma", Path::baseline, Path::baseline, Refusal::lacking},
      {"BMI2_ADX", Path::avx512_ifma, Path::avx512_ifma, Refusal::unknown},
      {"bmi2_adx ", Path::bmi2_adx, Path::bmi2_adx, Refusal::unknown},
      {"AVX2", Path::avx2, Path::avx2, Refusal::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wanted ? c.wanted : "(unset)") + " on " +
                 product_paths::name(c.fastest));
    const auto choice = choose_path(c.wanted, c.fastest);
    EXPECT_EQ(choice.path, c.path);
    EXPECT_EQ(choice.refusal, c.refusal);
  }
  // The path in use is one the processor runs, and its name is one the variable takes.
  EXPECT_TRUE(kyv::detail::path_supported(kyv::detail::best_path()));
  // The variable may name any path below the fastest: the processor runs each of them.
  const auto& order = kyv::detail::all_paths;
  for (std::size_t i = 1; i < std::size(order); ++i) {
    if (kyv::detail::path_supported(order[i])) {
      EXPECT_TRUE(kyv::detail::path_supported(order[i - 1])) << product_paths::name(order[i]);
    }
  }
  EXPECT_EQ(kyv::detail::choose_path(kyv::detail::path_name(kyv::detail::best_path()).data(),
                                     kyv::detail::best_path())
                .path,
            kyv::detail::best_path());
}

// ---------------------------------------------------------------------------------------------
// Fixed exponents

template <class F>
typename F::U exponent_of(const F& f) {
  using V = typename F::U;
  V e{};
  for (std::size_t s = 0; s < f.count; ++s) {
    for (std::uint32_t k = 0; k < f.steps[s].squarings; ++k) {
      e = e + e;
    }
    e = e + small<V::limbs>(2 * f.steps[s].index + 1);
  }
  return e;
}

struct ScheduleCase {
  std::uint64_t count;
  std::uint32_t bits;
  std::array<std::pair<std::uint32_t, std::uint32_t>, 4> first;
  std::array<std::pair<std::uint32_t, std::uint32_t>, 3> last;
};

template <class F>
void check_schedule(const F& f, const typename F::U& e, const ScheduleCase& c, unsigned w) {
  EXPECT_EQ(exponent_of(f), e);
  ASSERT_EQ(f.count, c.count);
  std::uint32_t squarings = 0;
  for (std::size_t s = 0; s < f.steps.size(); ++s) {
    if (s < f.count) {
      squarings += f.steps[s].squarings;
      EXPECT_LT(f.steps[s].index, 1u << (w - 1));
    } else {
      EXPECT_EQ(f.steps[s].squarings, 0u);
      EXPECT_EQ(f.steps[s].index, 0u);
    }
  }
  EXPECT_EQ(squarings, c.bits);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f.steps[i].squarings, c.first[i].first) << "step " << i;
    EXPECT_EQ(f.steps[i].index, c.first[i].second) << "step " << i;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t s = f.count - 3 + i;
    EXPECT_EQ(f.steps[s].squarings, c.last[i].first) << "step " << s;
    EXPECT_EQ(f.steps[s].index, c.last[i].second) << "step " << s;
  }
}

TEST(FixedExponent, SchedulesEncodeTheirExponents) {
  using kyv::detail::exp128;
  using kyv::detail::exp256;
  using kyv::detail::exp512;
  using kyv::detail::exp64;
  check_schedule(exp64, from_hex<1>("08cc1751c4763fa1"),
                 {14, 60, {{{1, 0}, {5, 1}, {4, 1}, {8, 2}}}, {{{3, 3}, {3, 2}, {5, 0}}}}, 3);
  check_schedule(exp128, from_hex<2>("928a70e905d1724afa5aa27fac6a65b3"),
                 {26, 128, {{{4, 4}, {5, 2}, {6, 2}, {5, 3}}}, {{{5, 6}, {4, 4}, {1, 0}}}}, 4);
  check_schedule(exp256,
                 from_hex<4>("77f21ca678d771adb27c7c729029c0a72d97ec3a6a936438a30182cddcf6c2a9"),
                 {51, 255, {{{3, 3}, {5, 7}, {3, 3}, {3, 0}}}, {{{7, 2}, {4, 2}, {3, 0}}}}, 4);
  check_schedule(exp512,
                 from_hex<8>("64b8abfc3896dd747402055dd3949748a94f4925455e9615388cb2c500c2bff5"
                             "37ab2bcff1eba302e0676a14752566e21eb412aa7a25476d62368e88040e2dc1"),
                 {86, 511, {{{5, 12}, {7, 11}, {8, 10}, {6, 15}}}, {{{7, 5}, {4, 3}, {6, 0}}}}, 5);
}

template <Path Q, class F, class M>
void check_fixed_power_on(const F& f, const typename M::U& two_to_e) {
  using V = typename M::U;
  constexpr std::size_t L = M::limbs;
  const auto power = [&f](const V& x) { return f.template operator()<Q>(x); };
  EXPECT_EQ(power(small<L>(2)), two_to_e);
  EXPECT_EQ(power(V{}), V{});
  EXPECT_EQ(power(small<L>(1)), small<L>(1));
  EXPECT_EQ(power(M::modulus), V{});
  // An input at or above p stands for its residue: p + 2 ≡ 2.
  EXPECT_EQ(power(M::modulus + small<L>(2)), two_to_e);

  // A plain square-and-multiply over the bits of E is an independent way to the same power.
  const V e = exponent_of(f);
  std::mt19937_64 rng(M::c);
  for (int i = 0; i < 8; ++i) {
    const V x = M::canonical(random_value<L>(rng));
    const V y = M::canonical(random_value<L>(rng));
    V r = small<L>(1);
    for (std::size_t b = 64 * L; b-- > 0;) {
      r = M::template mul<Q>(r, r);
      if ((e.v[b / 64] >> (b % 64)) & 1u) {
        r = M::template mul<Q>(r, x);
      }
    }
    EXPECT_EQ(power(x), r);
    const auto [px, py] = f.template pair<Q>(x, y);
    EXPECT_EQ(px, r);
    EXPECT_EQ(py, power(y));
  }
  const auto [a, b] = f.template pair<Q>(small<L>(2), V{});
  EXPECT_EQ(a, two_to_e);
  EXPECT_EQ(b, V{});
}

// On every path the processor runs.
template <class F, class M>
void check_fixed_power(const F& f, const typename M::U& two_to_e) {
  product_paths::for_each_path(
      [&](auto path) { check_fixed_power_on<decltype(path)::value, F, M>(f, two_to_e); });
}

TEST(FixedExponent, PowersOfTwoAndEdgeValues) {
  check_fixed_power<decltype(kyv::detail::exp64), Mod<1, 59>>(kyv::detail::exp64,
                                                              from_hex<1>("e9abb90eecd2c24e"));
  check_fixed_power<decltype(kyv::detail::exp128), Mod<2, 159>>(
      kyv::detail::exp128, from_hex<2>("1e636c704810f0960d4c18ab21e1f64a"));
  check_fixed_power<decltype(kyv::detail::exp256), Mod<4, 189>>(
      kyv::detail::exp256,
      from_hex<4>("af4a7cfb23d6bf34d19f6810a18d679f93b07c3d0f905638c97ed557bcf9ef09"));
  check_fixed_power<decltype(kyv::detail::exp512), Mod<8, 569>>(
      kyv::detail::exp512,
      from_hex<8>("25e316552d9d7ccd12f06fb3af8bf24f3e231143f1b5fe6378e292472c0af100"
                  "67e3a5225be04363d0e17e2310a39c6c8cd97ba950229054f6faf55ae0c42587"));
}

// ---------------------------------------------------------------------------------------------
// Inversion modulo 2^256 - 36113 and its helpers

TEST(Inverse256, EdgeValues) {
  using kyv::detail::inverse256;
  const U4 p = P::modulus;
  const U4 p_minus_1 = P::canonical(p + all_ones<4>());
  EXPECT_EQ(inverse256(U4{}), U4{});
  EXPECT_EQ(inverse256(p), U4{});
  EXPECT_EQ(inverse256(small<4>(1)), small<4>(1));
  EXPECT_EQ(inverse256(p_minus_1), p_minus_1);
  EXPECT_EQ(inverse256(small<4>(2)),
            from_hex<4>("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffb978"));
  EXPECT_EQ(inverse256(small<4>(3)),
            from_hex<4>("5555555555555555555555555555555555555555555555555555555555552650"));
  EXPECT_EQ(inverse256(all_ones<4>()), inverse256(small<4>(36112)));
  EXPECT_EQ(inverse256(p + small<4>(5)), inverse256(small<4>(5)));
}

TEST(Inverse256, ProductWithTheInverseIsOne) {
  using kyv::detail::inverse256;
  std::mt19937_64 rng(36113);
  std::vector<U4> inputs;
  for (int i = 0; i < 300; ++i) {
    inputs.push_back(random_value<4>(rng));
  }
  // Shapes that stress the word-sized finish and the binary steps: small values, powers of
  // two, values just below p, sparse values with long zero runs.
  for (std::uint64_t k = 1; k < 64; ++k) {
    inputs.push_back(small<4>(k));
    inputs.push_back(small<4>(std::uint64_t{1} << k));
    inputs.push_back(U4{{0, 0, 0, std::uint64_t{1} << k}});
    inputs.push_back(P::modulus + ~small<4>(k - 1));  // p - k
    inputs.push_back(U4{{k, 0, 0, k}});
  }
  for (const U4& x : inputs) {
    const U4 r = P::canonical(x);
    if (r == U4{}) {
      continue;
    }
    const U4 y = inverse256(x);
    EXPECT_TRUE(P::is_canonical(y));
    EXPECT_EQ(P::mul(r, y), small<4>(1)) << ::testing::PrintToString(x);
  }
}

TEST(Inverse256, HelperOperations) {
  using namespace kyv::detail;
  const U4 p = P::modulus;
  const U4 p_minus_1 = P::canonical(p + all_ones<4>());
  const U4 two64 = U4{{0, 1, 0, 0}};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    const U4 a = P::canonical(random_value<4>(rng));
    const U4 b = P::canonical(random_value<4>(rng));
    const U4 sum = add_mod(a, b);
    EXPECT_TRUE(P::is_canonical(sum));
    EXPECT_EQ(subtract_mod(sum, b), a);
    EXPECT_EQ(add_mod(subtract_mod(a, b), b), a);

    // Division by 2^k is undone by multiplying by 2^k.
    for (unsigned k : {1u, 2u, 31u, 63u, 64u}) {
      const U4 q = divide_power2_mod(a, k);
      EXPECT_TRUE(P::is_canonical(q));
      const U4 two_k = k == 64 ? two64 : small<4>(std::uint64_t{1} << k);
      EXPECT_EQ(P::mul(q, two_k), a) << "k = " << k;
    }

    const auto s = static_cast<std::int64_t>(rng());
    const U4 abs_s = small<4>(s < 0 ? ~static_cast<std::uint64_t>(s) + 1 : s);
    const U4 plain = P::mul(a, abs_s);
    EXPECT_EQ(scale_mod(a, s), s < 0 ? subtract_mod(U4{}, plain) : plain);
  }
  EXPECT_EQ(add_mod(p_minus_1, small<4>(1)), U4{});
  EXPECT_EQ(add_mod(p_minus_1, p_minus_1), P::canonical(p + all_ones<4>() + all_ones<4>()));
  EXPECT_EQ(subtract_mod(U4{}, small<4>(1)), p_minus_1);
  EXPECT_EQ(scale_mod(U4{}, -5), U4{});
  EXPECT_EQ(scale_mod(small<4>(1), -1), p_minus_1);
  EXPECT_EQ(scale_mod(small<4>(1), INT64_MIN), subtract_mod(U4{}, small<4>(1ull << 63)));
  EXPECT_EQ(scale_mod(p_minus_1, INT64_MAX), subtract_mod(U4{}, small<4>(INT64_MAX)));
  EXPECT_EQ(divide_power2_mod(small<4>(1), 1), inverse256(small<4>(2)));
  EXPECT_EQ(divide_power2_mod(p_minus_1, 64), P::mul(p_minus_1, inverse256(two64)));

  // linear_positive: a·s + b·t with one negative cofactor, exact when the value fits.
  const U4 a{{0, 0, 0, 0x1000}};
  const U4 b{{5, 0, 0, 0x0fff}};
  EXPECT_EQ(linear_positive(a, b, 3, -3), (U4{{0xfffffffffffffff1, ~0ull, ~0ull, 2}}));
  EXPECT_EQ(linear_positive(b, a, -1, 1), (U4{{0xfffffffffffffffb, ~0ull, ~0ull, 0}}));
  EXPECT_EQ(linear_positive(a, b, 2, 0), (U4{{0, 0, 0, 0x2000}}));
}

}  // namespace
