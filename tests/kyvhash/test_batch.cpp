// Hashing several inputs together gives the bits of hashing them one by one: the batched powers,
// table powers, shared inversions and curve sums, the four-lane KYVMix512 with its stages, and
// the many-input KYVHash of the library and of its flat interface, on every product path.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "curve.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/kyvhash.h"
#include "mix.hpp"
#include "mix512_stages.hpp"
#include "product_paths.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace {

using kyv::Digest;
using kyv::detail::from_hex;
using kyv::detail::Path;
using U4 = kyv::detail::UInt<4>;
namespace stages = kyv::detail::mix512_stages;
constexpr std::size_t batch = kyv::detail::mix_batch;

using Block = std::array<std::uint8_t, 64>;
using Header = std::array<std::uint8_t, 80>;

U4 random_word(std::mt19937_64& rng) {
  return U4{{rng(), rng(), rng(), rng()}};
}

// Eight values a call (the vector path's lane count): every edge value in every lane, then
// random values, and random values beside edges.
template <class U, class Random>
std::vector<std::array<U, 8>> lane_groups(std::span<const U> edges, Random random) {
  std::vector<std::array<U, 8>> groups;
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (std::size_t i = 0; i + 8 <= edges.size(); i += 8) {
      std::array<U, 8> x;
      for (std::size_t n = 0; n < 8; ++n) {
        x[n] = edges[i + (n + shift) % 8];
      }
      groups.push_back(x);
    }
  }
  for (std::size_t g = 0; g < 8; ++g) {
    std::array<U, 8> x;
    for (std::size_t n = 0; n < 8; ++n) {
      x[n] = (g % 2 == 1 && n % 2 == 0) ? edges[(g + n) % edges.size()] : random();
    }
    groups.push_back(x);
  }
  return groups;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes(std::mt19937_64& rng) {
  std::array<std::uint8_t, N> b;
  for (auto& x : b) {
    x = static_cast<std::uint8_t>(rng());
  }
  return b;
}

// The check-value header (version 0x20000800, bytes 00 .. 3f, time, bits, nonce 42) and its
// KYVHash; `second` gives the variant with version 0x20001800.
Header check_header(bool second) {
  Header h{};
  h[0] = 0x00;
  h[1] = second ? 0x18 : 0x08;
  h[2] = 0x00;
  h[3] = 0x20;
  for (unsigned i = 0; i < 64; ++i) {
    h[4 + i] = static_cast<std::uint8_t>(i);
  }
  const std::array<std::uint8_t, 12> tail = {0x00, 0xd2, 0x49, 0x6b, 0xff, 0xff,
                                             0x7f, 0x20, 0x2a, 0x00, 0x00, 0x00};
  std::copy(tail.begin(), tail.end(), h.begin() + 68);
  return h;
}
constexpr const char* check_digest_1 =
    "f22e58a1c60d911aeed01b3b28b17e4e716ac5bdfb9152b1e535604dc475a932";
constexpr const char* check_digest_2 =
    "fce24cc88719185d2973c8d9e8573accd9b22d892da19522f76134b4885ff3ac";

// Values whose inversion and powers meet the edges: 0, p and multiples that reduce to 0, 1,
// p - 1, and the top of the range.
const U4 p256 = kyv::detail::Mod<4, 36113>::modulus;

TEST(BatchedArithmetic, InversionsSharedAmongFourEqualSingleOnes) {
  std::mt19937_64 rng(29);
  const U4 one{{1, 0, 0, 0}};
  const U4 p_minus_1 = p256 + U4{{~0ull, ~0ull, ~0ull, ~0ull}};
  const U4 top{{~0ull, ~0ull, ~0ull, ~0ull}};
  // Zeros anywhere (first, last, all), residues at the edges, random values.
  const std::vector<std::array<U4, 4>> cases = {
      {random_word(rng), random_word(rng), random_word(rng), random_word(rng)},
      {U4{}, random_word(rng), random_word(rng), random_word(rng)},
      {random_word(rng), random_word(rng), random_word(rng), p256},
      {U4{}, U4{}, U4{}, U4{}},
      {one, p_minus_1, top, U4{}},
      {one, one, one, one},
  };
  product_paths::for_each_path([&](auto path) {
    constexpr Path P = decltype(path)::value;
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const std::array<U4, 4> inv = kyv::detail::inverse256_many<P>(cases[c]);
      for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(inv[n], kyv::detail::inverse256(cases[c][n])) << "case " << c << " lane " << n;
      }
    }
  });
}

TEST(BatchedArithmetic, PowersOfManyValuesEqualSingleOnes) {
  std::mt19937_64 rng(2107);
  const auto edges = product_paths::edge_values(189);
  const kyv::detail::Tables& t = kyv::detail::tables();
  const auto groups = lane_groups<U4>(edges, [&rng] { return random_word(rng); });
  // The same for the 128-bit powers: small values, C and p = 2^128 - C with their neighbours,
  // the top of the range, the limb boundaries of radix 2^64 and 2^52, random values.
  using U2 = kyv::detail::UInt<2>;
  const U2 p128 = kyv::detail::Mod<2, 159>::modulus;
  constexpr std::uint64_t ones = ~std::uint64_t{0};
  const std::array<U2, 16> edges128 = {{
      {{0, 0}},
      {{1, 0}},
      {{158, 0}},
      {{159, 0}},
      p128 + U2{{ones, ones}},
      p128,
      p128 + U2{{1, 0}},
      {{ones, ones}},
      {{ones, 0}},
      {{0, 1}},
      {{0, std::uint64_t{1} << 63}},
      {{(std::uint64_t{1} << 52) - 1, 0}},
      {{0, std::uint64_t{1} << 40}},
      {{ones, (std::uint64_t{1} << 40) - 1}},
      {{ones, ones >> 1}},
      {{0x5555555555555555, 0xaaaaaaaaaaaaaaaa}},
  }};
  const auto groups128 = lane_groups<U2>(edges128, [&rng] { return U2{{rng(), rng()}}; });
  product_paths::for_each_path([&](auto path) {
    constexpr Path P = decltype(path)::value;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::array<U4, 8>& x = groups[g];
      const auto fixed = kyv::detail::exp256.many<P>(x);
      const auto table = t.pow256.many<P>(x);
      for (std::size_t n = 0; n < x.size(); ++n) {
        EXPECT_EQ(fixed[n], kyv::detail::exp256.operator()<P>(x[n]))
            << "group " << g << " lane " << n;
        EXPECT_EQ(table[n], t.pow256.operator()<P>(x[n])) << "group " << g << " lane " << n;
      }
    }
    for (std::size_t g = 0; g < groups128.size(); ++g) {
      const auto fixed = kyv::detail::exp128.many<P>(groups128[g]);
      for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_EQ(fixed[n], kyv::detail::exp128(groups128[g][n]))
            << "128-bit group " << g << " lane " << n;
      }
    }
    std::array<kyv::detail::UInt<2>, 6> x2;
    for (auto& x : x2) {
      x = kyv::detail::UInt<2>{{rng(), rng()}};
    }
    x2[0] = kyv::detail::Mod<2, 159>::modulus;  // stands for 0
    const auto fixed2 = kyv::detail::exp128.many<P>(x2);
    const auto table2 = t.pow128.many<P>(x2);
    for (std::size_t n = 0; n < x2.size(); ++n) {
      EXPECT_EQ(fixed2[n], kyv::detail::exp128(x2[n])) << n;
      EXPECT_EQ(table2[n], t.pow128(x2[n])) << n;
    }
    // With fewer lanes each table power's rows are split into runs multiplied apart (eight runs
    // for one lane): still the single powers.
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::array<U4, 8>& x = groups[g];
      const auto one = t.pow256.many<P>(std::array<U4, 1>{x[0]});
      const auto two = t.pow256.many<P>(std::array<U4, 2>{x[1], x[2]});
      const auto four = t.pow256.many<P>(std::array<U4, 4>{x[3], x[4], x[5], x[6]});
      EXPECT_EQ(one[0], t.pow256.operator()<P>(x[0])) << "group " << g;
      for (std::size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(two[n], t.pow256.operator()<P>(x[1 + n])) << "group " << g << " lane " << n;
      }
      for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(four[n], t.pow256.operator()<P>(x[3 + n])) << "group " << g << " lane " << n;
      }
    }
    for (const U2& x : x2) {
      EXPECT_EQ(t.pow128.many<P>(std::array<U2, 1>{x})[0], t.pow128(x));
      EXPECT_EQ(t.pow128.many<P>(std::array<U2, 2>{x, x2[1]})[0], t.pow128(x));
    }
  });
}

// The AVX2 lanes take any schedule: none of the odd powers (window 1), all sixteen (window 5),
// one step alone (x^3) and E's own; each lane against the baseline single power, on the edge
// values, values at the limb boundaries of radix 2^29, and random ones.
TEST(BatchedArithmetic, Avx2LanesEqualSinglePowersOnEverySchedule) {
  if (!kyv::detail::path_supported(Path::avx2)) {
    GTEST_SKIP() << "this processor lacks AVX2: the avx2 lanes were not run";
  }
  using M = kyv::detail::Mod<4, 189>;
  using kyv::detail::FixedExponent;
  constexpr std::uint64_t ones = ~std::uint64_t{0};
  constexpr std::uint64_t mask29 = (std::uint64_t{1} << 29) - 1;
  std::vector<U4> edges;
  for (const U4& x : product_paths::edge_values(189)) {
    edges.push_back(x);
  }
  for (const U4& x : {U4{{mask29, 0, 0, 0}}, U4{{mask29 + 1, 0, 0, 0}},
                      U4{{0, 0, 0, std::uint64_t{1} << 40}},  // 2^232: the top limb alone
                      U4{{ones, ones, ones, (std::uint64_t{1} << 40) - 1}}, M::modulus + U4{{188}},
                      U4{{0x1fffffffe0000000, 0xfffffff000000007, 0, 0}},
                      U4{{0, 0, 0xffffffff80000000, 0x000000ffffffffff}},
                      U4{{0x2000000040000000, 0x0000000800000001, 0, 0}}}) {
    edges.push_back(x);
  }
  std::mt19937_64 rng(261);
  const auto groups = lane_groups<U4>(edges, [&rng] { return random_word(rng); });
  const auto check = [&groups](const auto& f, const char* schedule) {
    SCOPED_TRACE(schedule);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto lanes = f.template many<Path::avx2>(groups[g]);
      for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_EQ(lanes[n], f.template operator()<Path::baseline>(groups[g][n]))
            << "group " << g << " lane " << n;
      }
    }
  };
  constexpr U4 e = kyv::detail::constants::E256;
  static constexpr auto w1 = FixedExponent<M, 1>::from_exponent(e);
  static constexpr auto w5 = FixedExponent<M, 5>::from_exponent(e);
  static constexpr auto cube = FixedExponent<M, 4>::from_exponent(U4{{3, 0, 0, 0}});
  check(w1, "window 1");
  check(w5, "window 5");
  check(cube, "x^3");
  check(kyv::detail::exp256, "exp256");
}

TEST(BatchedArithmetic, SixteenCurveProductsEqualFourSetsOfFour) {
  std::mt19937_64 rng(106);
  const U4& n = kyv::detail::constants::curve_order;
  const U4 one{{1, 0, 0, 0}};
  // A zero scalar and n (the invalid point), 1 and n + 1 (the point itself), one digit only,
  // sums of unequal lengths beside full ones, and random scalars.
  const std::array<std::array<U4, 4>, batch> k = {{
      {U4{}, n, one, n + one},
      {U4{{0, 0, 0, 1ull << 60}}, U4{{5, 0, 0, 0}}, random_word(rng), random_word(rng)},
      {random_word(rng), random_word(rng), random_word(rng), random_word(rng)},
      {random_word(rng), U4{{0, 0, 7, 0}}, random_word(rng), U4{{~0ull, ~0ull, ~0ull, ~0ull}}},
  }};
  const kyv::detail::Tables& t = kyv::detail::tables();
  product_paths::for_each_path([&](auto path) {
    constexpr Path P = decltype(path)::value;
    const auto together = kyv::detail::multiply4_many<P, batch>(t.curves, k);
    for (std::size_t b = 0; b < batch; ++b) {
      EXPECT_EQ(together[b], kyv::detail::multiply4<P>(t.curves, k[b])) << "set " << b;
    }
  });
}

TEST(Mix512Batch, FourLanesEqualFourSingleCalls) {
  std::mt19937_64 rng(103);
  Block counting;
  for (unsigned i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i);
  }
  // The check-value inputs, a lane repeated, and random inputs.
  const std::vector<std::array<Block, batch>> cases = {
      {counting, Block{}, random_bytes<64>(rng), random_bytes<64>(rng)},
      {counting, counting, Block{}, counting},
      {random_bytes<64>(rng), random_bytes<64>(rng), random_bytes<64>(rng), random_bytes<64>(rng)},
  };
  for (const Path path : product_paths::supported()) {
    SCOPED_TRACE(product_paths::name(path));
    for (const unsigned folded : {0u, 1u}) {
      for (std::size_t c = 0; c < cases.size(); ++c) {
        std::array<const std::uint8_t*, batch> in;
        for (std::size_t n = 0; n < batch; ++n) {
          in[n] = cases[c][n].data();
        }
        const auto out = kyv::detail::mix512_batch(in, folded, path);
        for (std::size_t n = 0; n < batch; ++n) {
          EXPECT_EQ(out[n], kyv::detail::mix512(in[n], folded, path))
              << "case " << c << " lane " << n << " folded " << folded;
        }
      }
    }
  }
  // The known answer of the counting bytes, from the batch.
  const auto out = kyv::detail::mix512_batch(
      {counting.data(), counting.data(), counting.data(), counting.data()}, 0);
  EXPECT_EQ(kyv::hex(out[2]), "80911a166fdb88580511300ddfccb5b4eaeab6499f2faf895064c1187f46b6c2");
}

TEST(Mix512Batch, EachStageOnFourLanesEqualsTheSingleStage) {
  std::mt19937_64 rng(1103);
  std::array<Block, batch> in;
  std::array<stages::Expansion, batch> m;
  std::array<stages::Stage1Words, batch> c0;
  for (std::size_t n = 0; n < batch; ++n) {
    in[n] = random_bytes<64>(rng);
    m[n] = stages::expand(in[n].data());
    c0[n] = stages::start_words(m[n]);
  }
  const auto c = stages::stage1_batch(c0, m, 1);
  for (std::size_t n = 0; n < batch; ++n) {
    EXPECT_EQ(c[n], stages::stage1(c0[n], m[n], 1)) << n;
  }
  for (const Path path : product_paths::supported()) {
    SCOPED_TRACE(product_paths::name(path));
    const auto f = stages::stage2_batch(c, m, path);
    for (std::size_t n = 0; n < batch; ++n) {
      EXPECT_EQ(f[n], stages::stage2(c[n], m[n])) << n;
    }
    const auto h = stages::stage3_batch(f, m, path);
    const auto out = stages::stage4_batch(h, 1, path);
    for (std::size_t n = 0; n < batch; ++n) {
      EXPECT_EQ(h[n], stages::stage3(f[n], m[n], path)) << n;
      EXPECT_EQ(out[n], stages::stage4(h[n], 1, path)) << n;
    }
  }
}

TEST(KyvHashMany, EqualsSingleHashesForEveryCount) {
  // Counts below, at and above the batch, so whole groups and remainders are both met.
  std::mt19937_64 rng(104);
  std::vector<Header> headers(9);
  for (auto& h : headers) {
    h = random_bytes<80>(rng);
  }
  headers[1] = check_header(false);
  headers[6] = check_header(true);
  std::vector<Digest> single;
  for (const Header& h : headers) {
    single.push_back(kyv::kyvhash(h.data(), h.size()));
  }
  EXPECT_EQ(kyv::hex(single[1]), check_digest_1);
  EXPECT_EQ(kyv::hex(single[6]), check_digest_2);
  for (std::size_t count = 0; count <= headers.size(); ++count) {
    std::vector<Digest> out(count);
    kyv::kyvhash_many(headers.front().data(), 80, out);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(out[i], single[i]) << "count " << count << " input " << i;
    }
  }
}

TEST(KyvHashMany, CheckValuesOfShortInputs) {
  struct Case {
    const char* name;
    std::string text;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"empty", "", "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230"},
      {"abc", "abc", "11c2864e511b47f8d1b1a8978599f78ddb2ee8738b2ef233cccb861e7a379913"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    for (int i = 0; i < 5; ++i) {
      data += c.text;
    }
    std::vector<Digest> out(5);
    kyv::kyvhash_many(reinterpret_cast<const std::uint8_t*>(data.data()), c.text.size(), out);
    for (const Digest& d : out) {
      EXPECT_EQ(kyv::hex(d), c.digest);
    }
  }
  // Null input: the empty input when there is nothing to read, else rejected.
  std::vector<Digest> out(4);
  kyv::kyvhash_many(nullptr, 0, out);
  EXPECT_EQ(kyv::hex(out[3]), cases[0].digest);
  kyv::kyvhash_many(nullptr, 80, std::span<Digest>{});
  EXPECT_THROW(kyv::kyvhash_many(nullptr, 80, out), std::invalid_argument);
}

TEST(KyvHashMany, FlatInterfaceWritesEachDigestInTurn) {
  std::mt19937_64 rng(108);
  std::vector<Header> headers(6);
  for (auto& h : headers) {
    h = random_bytes<80>(rng);
  }
  std::vector<std::uint8_t> out(32 * headers.size() + 1, 0x77);
  ASSERT_EQ(kyvhash_hash_many(headers.front().data(), 80, headers.size(), out.data()), 0);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::array<std::uint8_t, 32> single;
    ASSERT_EQ(kyvhash_hash(headers[i].data(), 80, single.data()), 0);
    EXPECT_TRUE(std::equal(single.begin(), single.end(), out.begin() + 32 * i)) << i;
  }
  EXPECT_EQ(out.back(), 0x77);  // nothing beyond the last digest
  EXPECT_EQ(kyvhash_hash_many(nullptr, 0, 2, out.data()), 0);
  EXPECT_EQ(kyvhash_hash_many(nullptr, 80, 0, out.data()), 0);
  EXPECT_EQ(kyvhash_hash_many(nullptr, 80, 2, out.data()), -1);
}

}  // namespace
