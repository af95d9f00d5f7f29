// Products, fixed-exponent powers and inverses checked against GMP on random inputs.
#include <gmp.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "gmp_oracle.hpp"
#include "product_paths.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace {

using gmp_oracle::from_mpz;
using gmp_oracle::Mpz;
using gmp_oracle::to_mpz;
using kyv::detail::Mod;
using kyv::detail::Path;
using kyv::detail::UInt;

template <std::size_t L>
void modulus_of(std::uint64_t c, Mpz& p) {
  mpz_set_ui(p.get(), 1);
  mpz_mul_2exp(p.get(), p.get(), 64 * L);
  mpz_sub_ui(p.get(), p.get(), c);
}

// Random values with a bias towards the awkward ones: near 0, near p, near 2^(64L), sparse.
template <std::size_t L>
UInt<L> random_input(std::mt19937_64& rng, const UInt<L>& p) {
  UInt<L> r{};
  switch (rng() % 6) {
    case 0:
      r.v[0] = rng() % 1000;
      break;
    case 1: {  // p + k for small signed k, wrapping within L limbs
      UInt<L> k{};
      const auto d = static_cast<std::int64_t>(rng() % 100000) - 50000;
      for (auto& limb : k.v) {
        limb = d < 0 ? ~std::uint64_t{0} : 0;
      }
      k.v[0] = static_cast<std::uint64_t>(d);
      r = p + k;
      break;
    }
    case 2:
      for (auto& limb : r.v) {
        limb = ~std::uint64_t{0};
      }
      r.v[0] -= rng() % 100000;
      break;
    case 3:
      r.v[rng() % L] = std::uint64_t{1} << (rng() % 64);
      break;
    default:
      for (auto& limb : r.v) {
        limb = rng();
      }
  }
  return r;
}

template <class M>
class ModOracle : public ::testing::Test {};
using AllMods = ::testing::Types<Mod<1, 59>, Mod<1, 1469>, Mod<2, 159>, Mod<2, 15449>, Mod<4, 189>,
                                 Mod<4, 36113>, Mod<8, 569>, Mod<8, 38117>>;
TYPED_TEST_SUITE(ModOracle, AllMods);

template <class M, Path Q>
void check_products(std::mt19937_64& rng) {
  constexpr std::size_t L = M::limbs;
  Mpz p, a, b, r;
  modulus_of<L>(M::c, p);
  for (int i = 0; i < 3000; ++i) {
    const auto x = random_input<L>(rng, M::modulus);
    const auto y = random_input<L>(rng, M::modulus);
    to_mpz(x, a);
    to_mpz(y, b);
    mpz_mul(r.get(), a.get(), b.get());
    mpz_mod(r.get(), r.get(), p.get());
    ASSERT_EQ(M::template mul<Q>(x, y), from_mpz<L>(r)) << "case " << i;
    mpz_mod(r.get(), a.get(), p.get());
    ASSERT_EQ(M::canonical(x), from_mpz<L>(r)) << "case " << i;
    mpz_mul(r.get(), a.get(), a.get());
    mpz_mod(r.get(), r.get(), p.get());
    ASSERT_EQ(M::template sqr<Q>(x), from_mpz<L>(r)) << "case " << i;
  }
}

TYPED_TEST(ModOracle, ProductsMatch) {
  using M = TypeParam;
  product_paths::for_each_path([](auto path) {
    std::mt19937_64 rng(M::c * 7 + M::limbs);  // the same cases on every path
    check_products<M, decltype(path)::value>(rng);
  });
}

// The 4-limb products of every path on every pair of the edge values, against GMP.
template <class M, Path Q>
void check_edge_products() {
  Mpz p, a, b, r;
  modulus_of<4>(M::c, p);
  const auto values = product_paths::edge_values(M::c);
  for (std::size_t i = 0; i < values.size(); ++i) {
    to_mpz(values[i], a);
    mpz_mul(r.get(), a.get(), a.get());
    mpz_mod(r.get(), r.get(), p.get());
    ASSERT_EQ(M::template sqr<Q>(values[i]), from_mpz<4>(r)) << "square of value " << i;
    for (std::size_t j = 0; j < values.size(); ++j) {
      to_mpz(values[j], b);
      mpz_mul(r.get(), a.get(), b.get());
      mpz_mod(r.get(), r.get(), p.get());
      ASSERT_EQ(M::template mul<Q>(values[i], values[j]), from_mpz<4>(r))
          << "values " << i << " and " << j;
    }
  }
}

TEST(ModOracle4, EdgeProductsMatchOnEveryPath) {
  product_paths::for_each_path([](auto path) {
    check_edge_products<Mod<4, 189>, decltype(path)::value>();
    check_edge_products<Mod<4, 36113>, decltype(path)::value>();
  });
}

template <Path Q, class F, class M>
void check_powers_on(const F& f, const char* e_hex, int count) {
  constexpr std::size_t L = M::limbs;
  Mpz p, e, a, b, ra, rb;
  modulus_of<L>(M::c, p);
  ASSERT_EQ(mpz_set_str(e.get(), e_hex, 16), 0);
  std::mt19937_64 rng(M::c);
  for (int i = 0; i < count; ++i) {
    const auto x = random_input<L>(rng, M::modulus);
    const auto y = random_input<L>(rng, M::modulus);
    to_mpz(x, a);
    to_mpz(y, b);
    mpz_powm(ra.get(), a.get(), e.get(), p.get());
    mpz_powm(rb.get(), b.get(), e.get(), p.get());
    ASSERT_EQ(f.template operator()<Q>(x), from_mpz<L>(ra)) << "case " << i;
    const auto [px, py] = f.template pair<Q>(x, y);
    ASSERT_EQ(px, from_mpz<L>(ra)) << "case " << i;
    ASSERT_EQ(py, from_mpz<L>(rb)) << "case " << i;
  }
}

template <class F, class M>
void check_powers(const F& f, const char* e_hex, int count) {
  product_paths::for_each_path(
      [&](auto path) { check_powers_on<decltype(path)::value, F, M>(f, e_hex, count); });
}

TEST(FixedExponentOracle, PowersMatch) {
  check_powers<decltype(kyv::detail::exp64), Mod<1, 59>>(kyv::detail::exp64, "08cc1751c4763fa1",
                                                         3000);
  check_powers<decltype(kyv::detail::exp128), Mod<2, 159>>(
      kyv::detail::exp128, "928a70e905d1724afa5aa27fac6a65b3", 2000);
  check_powers<decltype(kyv::detail::exp256), Mod<4, 189>>(
      kyv::detail::exp256, "77f21ca678d771adb27c7c729029c0a72d97ec3a6a936438a30182cddcf6c2a9",
      2000);
  check_powers<decltype(kyv::detail::exp512), Mod<8, 569>>(
      kyv::detail::exp512,
      "64b8abfc3896dd747402055dd3949748a94f4925455e9615388cb2c500c2bff5"
      "37ab2bcff1eba302e0676a14752566e21eb412aa7a25476d62368e88040e2dc1",
      1000);
}

// Table powers of g256 on every path against GMP's powers of the base: the table is built here,
// from the same products the library's tables use.
template <Path Q>
void check_table_powers(const kyv::detail::Pow256& table) {
  using M = Mod<4, 36113>;
  Mpz p, g, e1, e2, r1, r2;
  modulus_of<4>(M::c, p);
  to_mpz(kyv::detail::constants::g256, g);
  std::mt19937_64 rng(256);
  for (int i = 0; i < 1000; ++i) {
    const auto x = random_input<4>(rng, M::modulus);
    const auto y = random_input<4>(rng, M::modulus);
    to_mpz(x, e1);
    to_mpz(y, e2);
    mpz_powm(r1.get(), g.get(), e1.get(), p.get());
    mpz_powm(r2.get(), g.get(), e2.get(), p.get());
    ASSERT_EQ(table.operator()<Q>(x), from_mpz<4>(r1)) << "case " << i;
    const auto [a, b] = table.pair<Q>(x, y);
    ASSERT_EQ(a, from_mpz<4>(r1)) << "case " << i;
    ASSERT_EQ(b, from_mpz<4>(r2)) << "case " << i;
  }
}

TEST(FixedPowerOracle, TablePowersMatchOnEveryPath) {
  const auto table = std::make_unique<kyv::detail::Pow256>(kyv::detail::constants::g256);
  product_paths::for_each_path(
      [&](auto path) { check_table_powers<decltype(path)::value>(*table); });
}

TEST(Inverse256Oracle, InversesMatch) {
  using M = Mod<4, 36113>;
  Mpz p, a, r;
  modulus_of<4>(M::c, p);
  std::mt19937_64 rng(2026);
  for (int i = 0; i < 5000; ++i) {
    const auto x = random_input<4>(rng, M::modulus);
    to_mpz(x, a);
    mpz_mod(a.get(), a.get(), p.get());
    if (mpz_sgn(a.get()) == 0) {
      mpz_set_ui(r.get(), 0);
    } else {
      ASSERT_NE(mpz_invert(r.get(), a.get(), p.get()), 0);
    }
    ASSERT_EQ(kyv::detail::inverse256(x), from_mpz<4>(r)) << "case " << i;
  }
}

TEST(Inverse256Oracle, HelpersMatch) {
  using M = Mod<4, 36113>;
  Mpz p, a, b, r, s;
  modulus_of<4>(M::c, p);
  std::mt19937_64 rng(99);
  for (int i = 0; i < 3000; ++i) {
    const auto x = M::canonical(random_input<4>(rng, M::modulus));
    const auto y = M::canonical(random_input<4>(rng, M::modulus));
    to_mpz(x, a);
    to_mpz(y, b);

    mpz_add(r.get(), a.get(), b.get());
    mpz_mod(r.get(), r.get(), p.get());
    ASSERT_EQ(kyv::detail::add_mod(x, y), from_mpz<4>(r));
    mpz_sub(r.get(), a.get(), b.get());
    mpz_mod(r.get(), r.get(), p.get());
    ASSERT_EQ(kyv::detail::subtract_mod(x, y), from_mpz<4>(r));

    const auto f = static_cast<std::int64_t>(rng()) >> (rng() % 64);
    mpz_set_si(s.get(), f);
    mpz_mul(r.get(), a.get(), s.get());
    mpz_mod(r.get(), r.get(), p.get());
    ASSERT_EQ(kyv::detail::scale_mod(x, f), from_mpz<4>(r)) << f;

    const unsigned k = 1 + static_cast<unsigned>(rng() % 64);
    mpz_set_ui(s.get(), 1);
    mpz_mul_2exp(s.get(), s.get(), k);
    ASSERT_NE(mpz_invert(s.get(), s.get(), p.get()), 0);
    mpz_mul(r.get(), a.get(), s.get());
    mpz_mod(r.get(), r.get(), p.get());
    ASSERT_EQ(kyv::detail::divide_power2_mod(x, k), from_mpz<4>(r)) << k;
  }
}

}  // namespace
