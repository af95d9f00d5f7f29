// The secp256k1 field arithmetic of the curve sums checked against GMP, on random residues and
// on the awkward ones (near 0, near p, sparse).
#include <gmp.h>
#include <gtest/gtest.h>

#include <random>

#include "gmp_oracle.hpp"
#include "product_paths.hpp"
#include "secp_field.hpp"

namespace {

namespace secp = kyv::detail::secp;
using kyv::detail::UInt;

using gmp_oracle::Mpz;

void to_mpz(const UInt<4>& x, Mpz& out) {
  gmp_oracle::to_mpz<4>(x, out);
}

UInt<4> from_mpz(const Mpz& z) {
  return gmp_oracle::from_mpz<4>(z);
}

// Any 256-bit value, biased towards the edges of the reductions.
UInt<4> random_value(std::mt19937_64& rng) {
  UInt<4> r{};
  switch (rng() % 6) {
    case 0:
      r.v[0] = rng() % 1000;
      break;
    case 1:  // p − k
      r = secp::prime + ~UInt<4>{{rng() % 100000}};
      break;
    case 2:  // 2^256 − k, at or above p
      r = ~UInt<4>{{rng() % 100000}};
      break;
    case 3:
      r.v[rng() % 4] = std::uint64_t{1} << (rng() % 64);
      break;
    default:
      for (auto& limb : r.v) {
        limb = rng();
      }
  }
  return r;
}

struct Oracle {
  Mpz p, a, b, r;
  Oracle() { to_mpz(secp::prime, p); }
  UInt<4> mod(const Mpz& z) {
    mpz_mod(r.get(), z.get(), p.get());
    return from_mpz(r);
  }
};

TEST(SecpField, PrimeIsTheFieldPrime) {
  Mpz p;
  mpz_set_ui(p.get(), 1);
  mpz_mul_2exp(p.get(), p.get(), 256);
  mpz_sub_ui(p.get(), p.get(), 0x1000003d1);
  EXPECT_EQ(secp::prime, from_mpz(p));
  EXPECT_EQ(mpz_probab_prime_p(p.get(), 30), 1);
}

TEST(SecpField, OperationsMatchGmp) {
  Oracle o;
  Mpz t;
  std::mt19937_64 rng(0x5ecb);
  for (int i = 0; i < 20000; ++i) {
    const UInt<4> any = random_value(rng);
    to_mpz(any, o.a);
    const UInt<4> x = o.mod(o.a);
    ASSERT_EQ(secp::canonical(any), x) << "case " << i;
    to_mpz(random_value(rng), o.b);
    const UInt<4> y = o.mod(o.b);
    to_mpz(x, o.a);
    to_mpz(y, o.b);

    mpz_mul(t.get(), o.a.get(), o.b.get());
    const UInt<4> xy = o.mod(t);
    mpz_mul(t.get(), o.a.get(), o.a.get());
    const UInt<4> xx = o.mod(t);
    product_paths::for_each_path([&](auto path) {
      ASSERT_EQ(secp::mul<path()>(x, y), xy) << "case " << i;
      ASSERT_EQ(secp::sqr<path()>(x), xx) << "case " << i;
    });
    if (HasFatalFailure()) {
      return;
    }
    mpz_add(t.get(), o.a.get(), o.b.get());
    ASSERT_EQ(secp::add(x, y), o.mod(t)) << "case " << i;
    mpz_sub(t.get(), o.a.get(), o.b.get());
    ASSERT_EQ(secp::sub(x, y), o.mod(t)) << "case " << i;
    if (i % 10 == 0) {
      if (secp::is_zero(x)) {
        ASSERT_EQ(secp::inverse(x), UInt<4>{});
      } else {
        ASSERT_NE(mpz_invert(t.get(), o.a.get(), o.p.get()), 0);
        ASSERT_EQ(secp::inverse(x), from_mpz(t)) << "case " << i;
      }
    }
  }
}

// Every pair of the edge table (canonicalised: the field takes canonical residues) on every
// product path: values whose products carry in every column and land next to p.
TEST(SecpField, EdgeProductsMatchGmpOnEveryPath) {
  Oracle o;
  Mpz t;
  auto edges = product_paths::edge_values(secp::C);
  for (auto& x : edges) {
    x = secp::canonical(x);
  }
  product_paths::for_each_path([&](auto path) {
    for (const UInt<4>& x : edges) {
      to_mpz(x, o.a);
      mpz_mul(t.get(), o.a.get(), o.a.get());
      EXPECT_EQ(secp::sqr<path()>(x), o.mod(t));
      for (const UInt<4>& y : edges) {
        to_mpz(y, o.b);
        mpz_mul(t.get(), o.a.get(), o.b.get());
        EXPECT_EQ(secp::mul<path()>(x, y), o.mod(t));
      }
    }
  });
}

TEST(SecpField, EdgeValues) {
  const UInt<4> one{{1}};
  const UInt<4> p_minus_1 = secp::prime + ~UInt<4>{};  // p − 1 ≡ −1
  EXPECT_EQ(secp::canonical(secp::prime), UInt<4>{});
  EXPECT_EQ(secp::canonical(~UInt<4>{}), (UInt<4>{{secp::C - 1}}));
  // p − 2^128 ≡ −2^128 squares to 2^256 ≡ C; its full square is one of the rare ones whose
  // second fold carries out of 2^256, a case random squares never reach.
  const UInt<4> minus_2_128 = secp::prime + UInt<4>{{0, 0, ~0ull, ~0ull}};
  product_paths::for_each_path([&](auto path) {
    EXPECT_EQ(secp::mul<path()>(p_minus_1, p_minus_1), one);
    EXPECT_EQ(secp::sqr<path()>(p_minus_1), one);
    EXPECT_EQ(secp::sqr<path()>(minus_2_128), (UInt<4>{{secp::C}}));
    EXPECT_EQ(secp::mul<path()>(minus_2_128, minus_2_128), (UInt<4>{{secp::C}}));
  });
  EXPECT_EQ(secp::add(p_minus_1, one), UInt<4>{});
  EXPECT_EQ(secp::add(p_minus_1, p_minus_1), secp::prime + ~UInt<4>{{1}});
  EXPECT_EQ(secp::sub(UInt<4>{}, one), p_minus_1);
  EXPECT_EQ(secp::sub(one, one), UInt<4>{});
  EXPECT_EQ(secp::inverse(UInt<4>{}), UInt<4>{});
  EXPECT_EQ(secp::inverse(one), one);
  EXPECT_EQ(secp::inverse(p_minus_1), p_minus_1);
  // 2^−1 = (p + 1) / 2.
  EXPECT_EQ(secp::inverse(UInt<4>{{2}}),
            (UInt<4>{{0xffffffff7ffffe18, ~0ull, ~0ull, 0x7fffffffffffffff}}));
}

}  // namespace
