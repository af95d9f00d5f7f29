// Checks of curve tables against libsecp256k1's own scalar multiplication, shared by the test
// programs of the different windows (the window is fixed per process, so each window is its own
// program).
#pragma once

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "curve.hpp"
#include "product_paths.hpp"
#include "tables.hpp"

namespace curve_checks {

using kyv::detail::CurveTable;
using kyv::detail::Point;
using kyv::detail::UInt;
namespace constants = kyv::detail::constants;

struct NamedPoint {
  const char* name;
  Point point;
  std::uint32_t index;  // for kyv::detail::curve_multiply
};

inline const std::array<NamedPoint, 5> fixed_points = {{
    {"H", {constants::H_x, constants::H_y}, 0},
    {"J", {constants::J_x, constants::J_y}, 1},
    {"K", {constants::K_x, constants::K_y}, 2},
    {"L", {constants::L_x, constants::L_y}, 3},
    {"G", {constants::G_x, constants::G_y}, 4},
}};

inline const CurveTable& table_of(std::uint32_t index) {
  return index == 4 ? kyv::detail::generator_table() : kyv::detail::tables().curves[index];
}

inline UInt<4> subtract(const UInt<4>& a, const UInt<4>& b) {
  return a + (~b + UInt<4>{{1}});
}

inline UInt<4> power_of_two(unsigned bit) {
  UInt<4> r{};
  r.v[bit / 64] = std::uint64_t{1} << (bit % 64);
  return r;
}

// Scalar multiplication by libsecp256k1's variable-base tweak, with its own context: the
// reference every table product must match.
class Oracle {
 public:
  Oracle() : ctx_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {}
  ~Oracle() { secp256k1_context_destroy(ctx_); }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // (k mod n)·P, or the invalid point for k ≡ 0.
  Point multiply(const Point& p, UInt<4> k) const {
    if (k >= constants::curve_order) {
      k = subtract(k, constants::curve_order);
    }
    if (k == UInt<4>{}) {
      return constants::INVALID_POINT;
    }
    secp256k1_pubkey key = parse(p);
    std::array<unsigned char, 32> scalar{};
    for (std::size_t i = 0; i < 32; ++i) {
      scalar[i] = static_cast<unsigned char>(k.v[3 - i / 8] >> (56 - 8 * (i % 8)));
    }
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_mul(ctx_, &key, scalar.data()), 1);
    return serialize(key);
  }

  secp256k1_pubkey parse(const Point& p) const {
    std::array<unsigned char, 65> bytes{};
    bytes[0] = 4;
    for (std::size_t i = 0; i < 32; ++i) {
      bytes[1 + i] = static_cast<unsigned char>(p.x.v[3 - i / 8] >> (56 - 8 * (i % 8)));
      bytes[33 + i] = static_cast<unsigned char>(p.y.v[3 - i / 8] >> (56 - 8 * (i % 8)));
    }
    secp256k1_pubkey key;
    EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx_, &key, bytes.data(), bytes.size()), 1);
    return key;
  }

  Point serialize(const secp256k1_pubkey& key) const {
    std::array<unsigned char, 65> bytes{};
    std::size_t length = bytes.size();
    EXPECT_EQ(
        secp256k1_ec_pubkey_serialize(ctx_, bytes.data(), &length, &key, SECP256K1_EC_UNCOMPRESSED),
        1);
    Point p{};
    for (std::size_t i = 0; i < 32; ++i) {
      p.x.v[3 - i / 8] = (p.x.v[3 - i / 8] << 8) | bytes[1 + i];
      p.y.v[3 - i / 8] = (p.y.v[3 - i / 8] << 8) | bytes[33 + i];
    }
    return p;
  }

 private:
  secp256k1_context* ctx_;
};

inline UInt<4> random_scalar(std::mt19937_64& rng) {
  UInt<4> k{};
  for (auto& limb : k.v) {
    limb = rng();
  }
  return k;
}

struct Shape {
  std::uint32_t window, digits, entries, last_entries;
  std::size_t points;
};

// The shape of every table; k = 1 gives the point exactly; the window is fixed for the process.
inline void check_shape_and_identity(const Shape& shape) {
  EXPECT_EQ(kyv::detail::active_window(), shape.window);
  for (const auto& [name, point, index] : fixed_points) {
    SCOPED_TRACE(name);
    const CurveTable& t = table_of(index);
    EXPECT_EQ(t.window(), shape.window);
    EXPECT_EQ(t.digits(), shape.digits);
    EXPECT_EQ(t.entries(), shape.entries);
    EXPECT_EQ(t.last_entries(), shape.last_entries);
    EXPECT_EQ(t.size(), shape.points);
    EXPECT_EQ(kyv::detail::curve_multiply(index, UInt<4>{{1}}), point);
  }
}

// Scalars at the edges of the reduction and of the digit layout, and random ones, against the
// oracle, for all five points.
inline void check_products(int random_count) {
  const Oracle oracle;
  const UInt<4> n = constants::curve_order;
  const UInt<4> all_ones = ~UInt<4>{};
  for (const auto& [name, point, index] : fixed_points) {
    SCOPED_TRACE(name);
    const CurveTable& t = table_of(index);
    const std::uint32_t w = t.window();
    const std::uint32_t top = w * (t.digits() - 1);  // lowest bit of the last digit

    EXPECT_EQ(t(UInt<4>{}), constants::INVALID_POINT);
    EXPECT_EQ(t(n), constants::INVALID_POINT);
    EXPECT_EQ(t(n + UInt<4>{{1}}), point);

    std::vector<UInt<4>> scalars = {
        UInt<4>{{2}},
        subtract(n, UInt<4>{{1}}),                // −P
        n + UInt<4>{{5}},                         // reduced once
        all_ones,                                 // (2^256 − 1 − n)·P, every digit at its maximum
        power_of_two(w),                          // first point of row 1
        subtract(power_of_two(w), UInt<4>{{1}}),  // last point of row 0
        power_of_two(top),                        // only the top digit, value 1
        subtract(all_ones, subtract(power_of_two(top), UInt<4>{{1}})),  // only the top digit, max
        power_of_two(63) + power_of_two(64),  // a digit across a limb boundary
        power_of_two(255),
    };
    std::mt19937_64 rng(0x6b7976 + index);
    for (int i = 0; i < random_count; ++i) {
      scalars.push_back(random_scalar(rng));
    }
    // Sparse scalars: a few nonzero digits, so the sum has few points.
    for (int i = 0; i < 16; ++i) {
      UInt<4> k{};
      k.v[i % 4] = rng() & 0xffff;
      scalars.push_back(k);
    }
    for (const UInt<4>& k : scalars) {
      ASSERT_EQ(t(k), oracle.multiply(point, k))
          << "k = " << std::hex << k.v[3] << " " << k.v[2] << " " << k.v[1] << " " << k.v[0];
    }
  }
}

// The four products of a stage-3 round at once against the oracle: random scalars, the edge
// scalars of `check_products` in every lane, zero scalars (the invalid point) beside valid ones,
// and the same scalar in all four lanes; then the same rounds four at a time through
// `multiply4_many` (pairwise affine sums where the window allows them, else Jacobian ones).
inline void check_products4(int random_count) {
  const Oracle oracle;
  const auto& tables = kyv::detail::tables().curves;
  const UInt<4> n = constants::curve_order;
  const std::uint32_t w = tables[0].window();
  const std::uint32_t top = w * (tables[0].digits() - 1);
  const UInt<4> all_ones = ~UInt<4>{};
  std::vector<UInt<4>> scalars = {
      UInt<4>{},
      UInt<4>{{1}},
      n,
      n + UInt<4>{{1}},
      subtract(n, UInt<4>{{1}}),
      all_ones,
      power_of_two(w),
      subtract(power_of_two(w), UInt<4>{{1}}),
      power_of_two(top),
      subtract(all_ones, subtract(power_of_two(top), UInt<4>{{1}})),
  };
  std::mt19937_64 rng(0x4c4a4b48);
  for (int i = 0; i < random_count; ++i) {
    scalars.push_back(random_scalar(rng));
  }
  std::vector<std::array<UInt<4>, 4>> rounds;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    // Each scalar in every lane, beside the lanes' neighbours in the list.
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::array<UInt<4>, 4> k;
      for (std::size_t c = 0; c < 4; ++c) {
        k[c] = scalars[(i + c + lane) % scalars.size()];
      }
      rounds.push_back(k);
    }
    rounds.push_back({scalars[i], scalars[i], scalars[i], scalars[i]});
  }
  rounds.push_back({UInt<4>{}, n, UInt<4>{}, n});
  std::vector<std::array<Point, 4>> expected(rounds.size());
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      expected[r][c] = oracle.multiply(fixed_points[c].point, rounds[r][c]);
    }
  }
  auto scalar_text = [](const UInt<4>& k) {
    char text[80];
    std::snprintf(text, sizeof text, "%016llx %016llx %016llx %016llx",
                  static_cast<unsigned long long>(k.v[3]), static_cast<unsigned long long>(k.v[2]),
                  static_cast<unsigned long long>(k.v[1]), static_cast<unsigned long long>(k.v[0]));
    return std::string(text);
  };
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const auto& k = rounds[r];
    product_paths::for_each_path([&](auto path) {
      const auto products = kyv::detail::multiply4<path()>(tables, k);
      for (std::size_t c = 0; c < 4; ++c) {
        ASSERT_EQ(products[c], expected[r][c]) << "lane " << c << ", k = " << scalar_text(k[c]);
      }
    });
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  constexpr std::size_t sets = 4;  // the batch multiply4_many is built for
  for (std::size_t first = 0; first < rounds.size(); first += sets) {
    std::array<std::array<UInt<4>, 4>, sets> k;
    for (std::size_t b = 0; b < sets; ++b) {
      k[b] = rounds[(first + b) % rounds.size()];
    }
    product_paths::for_each_path([&](auto path) {
      const auto products = kyv::detail::multiply4_many<path(), sets>(tables, k);
      for (std::size_t b = 0; b < sets; ++b) {
        for (std::size_t c = 0; c < 4; ++c) {
          ASSERT_EQ(products[b][c], expected[(first + b) % rounds.size()][c])
              << "set " << b << ", lane " << c << ", k = " << scalar_text(k[b][c]);
        }
      }
    });
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

// Table entries: row i, digit b holds b·2^(w·i)·P. Checks every entry of every row when `all`,
// else the first, the second, the last, a few random ones and those around every 4,096th of
// each row.
inline void check_entries(bool all) {
  const Oracle oracle;
  std::mt19937_64 rng(99);
  for (const auto& [name, point, index] : fixed_points) {
    SCOPED_TRACE(name);
    const CurveTable& t = table_of(index);
    for (std::uint32_t row = 0; row < t.digits(); ++row) {
      const std::uint32_t count = row + 1 == t.digits() ? t.last_entries() : t.entries();
      std::vector<std::uint32_t> values;
      if (all) {
        for (std::uint32_t b = 1; b <= count; ++b) {
          values.push_back(b);
        }
      } else {
        values = {1, std::min(2u, count), count};
        for (int i = 0; i < 4; ++i) {
          values.push_back(1 + static_cast<std::uint32_t>(rng() % count));
        }
        // Long rows are built in stretches of 4,096 points: the entries on either side of a
        // stretch boundary.
        for (std::uint32_t b = 4096; b < count; b += 4096) {
          values.push_back(b);
          values.push_back(b + 1);
        }
      }
      for (const std::uint32_t b : values) {
        const std::size_t at = std::size_t{row} * t.entries() + b - 1;
        ASSERT_LT(at, t.size());
        UInt<4> k{};
        const std::uint32_t pos = t.window() * row;
        k.v[pos / 64] = std::uint64_t{b} << (pos % 64);
        if (pos % 64 != 0 && pos / 64 < 3) {
          k.v[pos / 64 + 1] = std::uint64_t{b} >> (64 - pos % 64);
        }
        ASSERT_EQ(oracle.serialize(t.point(at)), oracle.multiply(point, k))
            << "row " << row << ", digit " << b;
      }
    }
  }
}

// Many threads multiplying with the same tables at once get the single-threaded results.
inline void check_concurrent_use() {
  std::mt19937_64 rng(7);
  std::vector<UInt<4>> scalars(64);
  for (auto& k : scalars) {
    k = random_scalar(rng);
  }
  std::vector<Point> expected;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    expected.push_back(kyv::detail::curve_multiply(static_cast<std::uint32_t>(i % 5), scalars[i]));
  }
  std::vector<std::vector<Point>> results(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 4; ++round) {
          for (std::size_t i = 0; i < scalars.size(); ++i) {
            results[t].push_back(
                kyv::detail::curve_multiply(static_cast<std::uint32_t>(i % 5), scalars[i]));
          }
        }
      });
    }
  }
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 4 * expected.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i], expected[i % expected.size()]);
    }
  }
}

}  // namespace curve_checks
