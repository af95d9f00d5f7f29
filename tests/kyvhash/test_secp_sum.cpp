// The Jacobian and the pairwise affine sums of the curve tables checked against libsecp256k1's
// own point sums, on a table of cases: random points, equal points (the doubling), opposite
// points (infinity), sums that go on after infinity, and table entries at both ends of the
// tables.
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "curve_checks.hpp"
#include "product_paths.hpp"
#include "secp_field.hpp"

namespace {

using namespace curve_checks;
namespace secp = kyv::detail::secp;

// The sum of the points by libsecp256k1 (one combine call), or nothing for infinity.
std::optional<Point> oracle_sum(const Oracle& oracle, const std::vector<Point>& points) {
  std::vector<secp256k1_pubkey> keys;
  for (const Point& p : points) {
    keys.push_back(oracle.parse(p));
  }
  std::vector<const secp256k1_pubkey*> list;
  for (const auto& k : keys) {
    list.push_back(&k);
  }
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey sum;
  const int ok = secp256k1_ec_pubkey_combine(ctx, &sum, list.data(), list.size());
  secp256k1_context_destroy(ctx);
  if (ok == 0) {
    return std::nullopt;
  }
  return oracle.serialize(sum);
}

// The same sum in Jacobian coordinates, one affine point after another, back to affine; with
// `pair_first`, the first two points summed as affine points; the products on path P.
template <kyv::detail::Path P>
std::optional<Point> our_sum(const std::vector<Point>& points, bool pair_first) {
  secp::Jacobian acc;
  std::size_t i = 0;
  if (pair_first && points.size() >= 2) {
    acc = secp::sum_affine<P>(points[0].x, points[0].y, points[1].x, points[1].y);
    i = 2;
  }
  for (; i < points.size(); ++i) {
    secp::add_affine<P>(acc, points[i].x, points[i].y);
  }
  if (acc.infinity) {
    return std::nullopt;
  }
  const secp::Fe zinv = secp::inverse(acc.z);
  const secp::Fe zinv2 = secp::sqr<P>(zinv);
  return Point{secp::mul<P>(acc.x, zinv2), secp::mul<P>(acc.y, secp::mul<P>(zinv2, zinv))};
}

// The sums of several lists at once as pairwise sums in affine coordinates: each level adds
// neighbouring points of every list, all of the level's additions in one `add_affine_batch`, an
// odd point out going on as it is; the products on path P.
template <kyv::detail::Path P>
std::vector<std::optional<Point>> our_tree_sums(const std::vector<std::vector<Point>>& lists) {
  std::vector<std::vector<secp::Affine>> level;
  for (const auto& list : lists) {
    std::vector<secp::Affine> points;
    for (const Point& p : list) {
      points.push_back({p.x, p.y, true});
    }
    level.push_back(points);
  }
  for (;;) {
    std::vector<secp::Affine> p, q;
    for (const auto& points : level) {
      for (std::size_t j = 0; j + 1 < points.size(); j += 2) {
        p.push_back(points[j]);
        q.push_back(points[j + 1]);
      }
    }
    if (p.empty()) {
      break;
    }
    EXPECT_LE(p.size(), secp::affine_batch_max);
    secp::add_affine_batch<P>(p, q);
    std::size_t at = 0;
    for (auto& points : level) {
      std::vector<secp::Affine> next;
      for (std::size_t j = 0; j + 1 < points.size(); j += 2) {
        next.push_back(p[at++]);
      }
      if (points.size() % 2 != 0) {
        next.push_back(points.back());
      }
      points = next;
    }
  }
  std::vector<std::optional<Point>> sums;
  for (const auto& points : level) {
    if (points.empty() || !points[0].finite) {
      sums.push_back(std::nullopt);
    } else {
      sums.push_back(Point{points[0].x, points[0].y});
    }
  }
  return sums;
}

Point negate(const Point& p) {
  return {p.x, secp::sub(UInt<4>{}, p.y)};
}

std::string describe(const std::optional<Point>& p) {
  if (!p) {
    return "infinity";
  }
  char text[80];
  std::snprintf(text, sizeof text, "x %016llx…, y %016llx…",
                static_cast<unsigned long long>(p->x.v[3]),
                static_cast<unsigned long long>(p->y.v[3]));
  return text;
}

struct Case {
  std::string name;
  std::vector<Point> points;
};

std::vector<Case> cases() {
  const Oracle oracle;
  const Point g{constants::G_x, constants::G_y};
  std::mt19937_64 rng(0x5a11);
  auto random_point = [&] { return oracle.multiply(g, random_scalar(rng)); };
  const Point p = random_point();
  const Point q = random_point();
  const auto pq_sum = oracle_sum(oracle, {p, q});

  std::vector<Case> list = {
      {"one point", {p}},
      {"two random points", {p, q}},
      {"equal points: a doubling from Z = 1", {p, p}},
      {"equal to the accumulated sum: a doubling at Z != 1", {p, q, *pq_sum}},
      {"opposite points", {p, negate(p)}},
      {"opposite of the accumulated sum", {p, q, negate(*pq_sum)}},
      {"a point after infinity", {p, negate(p), q}},
      {"the same point again after infinity", {p, negate(p), p}},
      {"three equal points", {q, q, q}},
      {"four equal points", {q, q, q, q}},
      {"a pair ending at infinity beside a finite one", {p, q, q, negate(q)}},
      {"two pairs ending at infinity", {p, negate(p), q, negate(q)}},
      {"equal halves", {p, q, p, q}},
      {"opposite halves", {p, q, negate(p), negate(q)}},
      {"G and 2G, then -3G",
       {g, oracle.multiply(g, UInt<4>{{2}}), negate(oracle.multiply(g, UInt<4>{{3}}))}},
  };
  Case many{"twenty random points", {}};
  for (int i = 0; i < 20; ++i) {
    many.points.push_back(random_point());
  }
  list.push_back(many);

  // Table entries at both ends: the point itself, the last of row 0, the first and the last of
  // the last row, and the very last entry, alone, doubled and cancelled.
  for (std::uint32_t index = 0; index < 4; ++index) {
    const CurveTable& t = table_of(index);
    const std::size_t last_row = std::size_t{t.digits() - 1} * t.entries();
    const Point first = t.affine_point(0);
    const Point row0_last = t.affine_point(t.entries() - 1);
    const Point top_first = t.affine_point(last_row);
    const Point top_last = t.affine_point(t.size() - 1);
    const std::string name = std::string("table ") + fixed_points[index].name + ": ";
    list.push_back({name + "ends of every row kind", {first, row0_last, top_first, top_last}});
    list.push_back({name + "last entry twice", {top_last, top_last}});
    list.push_back({name + "last entry and its opposite", {first, top_last, negate(top_last)}});
    list.push_back({name + "first entry after the last", {top_last, first, row0_last}});
  }
  return list;
}

TEST(SecpSum, MatchesLibsecp256k1OnEveryCase) {
  const Oracle oracle;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto expected = oracle_sum(oracle, c.points);
    product_paths::for_each_path([&](auto path) {
      for (const bool pair_first : {false, true}) {
        SCOPED_TRACE(pair_first ? "first two as affine points" : "one point after another");
        const auto actual = our_sum<path()>(c.points, pair_first);
        EXPECT_EQ(describe(actual), describe(expected));
        EXPECT_EQ(actual, expected);
      }
    });
  }
}

// Pairwise affine sums of every case, each alone and then all of them together, so that one
// shared inversion serves additions of every kind at once (slopes, doublings, infinity on
// either side and cancelling pairs).
TEST(SecpSum, PairwiseAffineSumsMatchLibsecp256k1) {
  const Oracle oracle;
  const std::vector<Case> list = cases();
  std::vector<std::vector<Point>> all;
  std::vector<std::optional<Point>> expected;
  for (const Case& c : list) {
    all.push_back(c.points);
    expected.push_back(oracle_sum(oracle, c.points));
  }
  product_paths::for_each_path([&](auto path) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(list[i].name);
      const auto alone = our_tree_sums<path()>({all[i]});
      EXPECT_EQ(describe(alone[0]), describe(expected[i]));
      EXPECT_EQ(alone[0], expected[i]);
    }
    const auto together = our_tree_sums<path()>(all);
    ASSERT_EQ(together.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(list[i].name + " (all cases together)");
      EXPECT_EQ(together[i], expected[i]);
    }
  });
}

TEST(SecpSum, DoublingMatchesTheSumOfAPointWithItself) {
  const Oracle oracle;
  std::mt19937_64 rng(0xd0b1e);
  const Point g{constants::G_x, constants::G_y};
  for (int i = 0; i < 50; ++i) {
    const Point p = oracle.multiply(g, random_scalar(rng));
    const auto expected = oracle_sum(oracle, {p, p, p, p});
    product_paths::for_each_path([&](auto path) {
      constexpr kyv::detail::Path P = path();
      secp::Jacobian acc;
      secp::add_affine<P>(acc, p.x, p.y);
      secp::double_point<P>(acc);
      secp::double_point<P>(acc);  // 4P, from a Z that is no longer 1
      const secp::Fe zinv = secp::inverse(acc.z);
      const secp::Fe zinv2 = secp::sqr<P>(zinv);
      const Point four{secp::mul<P>(acc.x, zinv2), secp::mul<P>(acc.y, secp::mul<P>(zinv2, zinv))};
      ASSERT_EQ(four, expected);
    });
    if (HasFatalFailure()) {
      return;
    }
  }
  product_paths::for_each_path([&](auto path) {
    secp::Jacobian infinity;
    secp::double_point<path()>(infinity);
    EXPECT_TRUE(infinity.infinity);
  });
}

// The keys read in place give the coordinates the serialisation gives, at both ends of every row.
TEST(SecpSum, TablePointsReadInPlaceMatchTheirSerialisation) {
  const Oracle oracle;
  for (const auto& [name, point, index] : fixed_points) {
    SCOPED_TRACE(name);
    const CurveTable& t = table_of(index);
    for (std::uint32_t row = 0; row < t.digits(); ++row) {
      const std::size_t start = std::size_t{row} * t.entries();
      const std::size_t end = start + (row + 1 == t.digits() ? t.last_entries() : t.entries()) - 1;
      ASSERT_EQ(t.affine_point(start), oracle.serialize(t.point(start))) << "row " << row;
      ASSERT_EQ(t.affine_point(end), oracle.serialize(t.point(end))) << "row " << row;
    }
  }
}

}  // namespace
