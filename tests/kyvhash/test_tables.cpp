// The library mode, the one-time build of the process-wide tables, fixed-base power tables and
// their writers for the GPU buffer.
//
// The tests of this program run in the order written: the first checks the mode before any
// table exists and then builds the tables.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <latch>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "fold.hpp"
#include "support/expect_throw.hpp"
#include "tables.hpp"

namespace {

using testing_support::expect_throw_text;

using kyv::detail::FixedPower;
using kyv::detail::Mod;
using kyv::detail::UInt;
namespace constants = kyv::detail::constants;

TEST(LibraryMode, WindowFollowsTheModeUntilTheTablesAreBuilt) {
  // Nothing configured: window 10.
  EXPECT_EQ(kyv::build_info().window, 10u);
  EXPECT_EQ(kyv::build_info().table_bytes, 6'907'648u);
  EXPECT_FALSE(kyv::build_info().flag);

  kyv::configure(kyv::Mode::Fast);
  EXPECT_EQ(kyv::build_info().window, 16u);
  EXPECT_EQ(kyv::build_info().table_bytes, 268'775'680u);

  // An unknown mode changes nothing.
  expect_throw_text<std::invalid_argument>([] { kyv::configure(static_cast<kyv::Mode>(2)); },
                                           "Unknown KYV mode");
  expect_throw_text<std::invalid_argument>([] { kyv::configure(static_cast<kyv::Mode>(-1)); },
                                           "Unknown KYV mode");
  EXPECT_EQ(kyv::build_info().window, 16u);

  // Back to compact, any number of times before a table exists.
  kyv::configure(kyv::Mode::Compact);
  kyv::configure(kyv::Mode::Compact);
  EXPECT_EQ(kyv::build_info().window, 10u);

  // Several threads ask for the tables at once: one build, and everyone sees it finished.
  constexpr int threads = 6;
  std::latch start(threads);
  std::array<const kyv::detail::Tables*, threads> seen{};
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        start.arrive_and_wait();
        kyv::initialize();
        const auto& tables = kyv::detail::tables();
        // Reading a finished table: the last entry of the last curve row.
        (void)tables.curves[3].point(tables.curves[3].size() - 1);
        seen[t] = &tables;
      });
    }
  }
  for (const auto* p : seen) {
    EXPECT_EQ(p, &kyv::detail::tables());
  }

  // The window is now fixed: the same mode is accepted, the other refused.
  EXPECT_NO_THROW(kyv::configure(kyv::Mode::Compact));
  expect_throw_text<std::logic_error>([] { kyv::configure(kyv::Mode::Fast); },
                                      "KYV mode cannot change after initialization");
  EXPECT_EQ(kyv::build_info().window, 10u);
  EXPECT_EQ(kyv::detail::tables().curves[0].window(), 10u);
}

TEST(LibraryMode, TableBytesPerWindow) {
  // Power tables 344,064 bytes, 64 bytes per curve-table header and per point.
  EXPECT_EQ(kyv::table_bytes(10), 6'907'648u);
  EXPECT_EQ(kyv::table_bytes(16), 268'775'680u);
  EXPECT_EQ(kyv::table_bytes(8), 344'064u + 256u * (255u * 32u + 1u));
}

TEST(PowerTables, CheckValues) {
  const auto& t = kyv::detail::tables();
  EXPECT_EQ(t.pow64.entry[1][1], (UInt<1>{{0x794a7d99092c3d0c}}));
  EXPECT_EQ(t.pow64.entry[7][255], (UInt<1>{{0x9376180ec295e8b3}}));
  EXPECT_EQ(
      t.pow256.entry[1][1],
      (UInt<4>{{0xd6225aafee20db85, 0x7548f4b0c774d5c8, 0xc0eecf5ea24d96e9, 0x925bf49a1b88addb}}));
  // Row 0 starts at the base; every row at 1.
  EXPECT_EQ(t.pow64.entry[0][1], constants::g64);
  EXPECT_EQ(t.pow128.entry[0][1], constants::g128);
  EXPECT_EQ(t.pow256.entry[0][1], constants::g256);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(t.pow256.entry[i][0], (UInt<4>{{1}})) << i;
  }
}

// g^e by plain left-to-right square-and-multiply over the bits of e.
template <class M>
typename M::U power_by_bits(const typename M::U& g, const typename M::U& e) {
  typename M::U r{{1}};
  for (std::size_t bit = 64 * M::limbs; bit-- > 0;) {
    r = M::mul(r, r);
    if ((e.v[bit / 64] >> (bit % 64)) & 1) {
      r = M::mul(r, g);
    }
  }
  return r;
}

template <class M>
void check_table_powers(const FixedPower<M>& table, const typename M::U& g) {
  using U = typename M::U;
  std::mt19937_64 rng(M::c);
  std::vector<U> exponents = {U{}, U{{1}}, U{{255}}, U{{256}}, ~U{}, M::modulus};
  for (int i = 0; i < 24; ++i) {
    U e{};
    for (auto& limb : e.v) {
      limb = rng();
    }
    exponents.push_back(e);
  }
  for (std::size_t i = 0; i < exponents.size(); ++i) {
    const U& e = exponents[i];
    const U& f = exponents[(i + 7) % exponents.size()];
    const U expected = power_by_bits<M>(g, e);
    ASSERT_EQ(table(e), expected) << "exponent " << i;
    const auto [a, b] = table.pair(e, f);
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, table(f));
  }
}

TEST(PowerTables, PowersMatchSquareAndMultiply) {
  const auto& t = kyv::detail::tables();
  {
    SCOPED_TRACE("pow64");
    check_table_powers(t.pow64, constants::g64);
  }
  {
    SCOPED_TRACE("pow128");
    check_table_powers(t.pow128, constants::g128);
  }
  {
    SCOPED_TRACE("pow256");
    check_table_powers(t.pow256, constants::g256);
  }
  {
    SCOPED_TRACE("fold_power");
    check_table_powers(kyv::detail::fold_power(), constants::g512);
  }
}

// The writer's words against the table of `tables()`, word for word.
template <class M>
void check_writer(const FixedPower<M>& table, std::size_t words) {
  std::vector<std::uint64_t> out(words + 1, 0x5a5a5a5a5a5a5a5a);
  ASSERT_EQ(kyv::detail::power_table<M>(out.data()), words);
  EXPECT_EQ(out[words], 0x5a5a5a5a5a5a5a5au) << "written past the table";
  std::size_t at = 0;
  for (const auto& row : table.entry) {
    for (const auto& e : row) {
      for (const std::uint64_t limb : e.v) {
        ASSERT_EQ(out[at], limb) << "word " << at;
        ++at;
      }
    }
  }
  EXPECT_EQ(at, words);
}

TEST(PowerTables, WritersEqualTheProcessTables) {
  const auto& t = kyv::detail::tables();
  check_writer<Mod<1, 1469>>(t.pow64, 2'048);
  check_writer<Mod<2, 15449>>(t.pow128, 8'192);
  check_writer<Mod<4, 36113>>(t.pow256, 32'768);
}

TEST(CurveMultiply, IndexSelectsThePoint) {
  using kyv::detail::curve_multiply;
  using kyv::detail::Point;
  const UInt<4> one{{1}};
  EXPECT_EQ(curve_multiply(0, one), (Point{constants::H_x, constants::H_y}));
  EXPECT_EQ(curve_multiply(1, one), (Point{constants::J_x, constants::J_y}));
  EXPECT_EQ(curve_multiply(2, one), (Point{constants::K_x, constants::K_y}));
  EXPECT_EQ(curve_multiply(3, one), (Point{constants::L_x, constants::L_y}));
  EXPECT_EQ(curve_multiply(4, one), (Point{constants::G_x, constants::G_y}));
  EXPECT_EQ(curve_multiply(4, UInt<4>{}), constants::INVALID_POINT);
  expect_throw_text<std::invalid_argument>([&] { (void)curve_multiply(5, one); },
                                           "KYV curve point index");
  expect_throw_text<std::invalid_argument>([&] { (void)curve_multiply(0xffffffffu, one); },
                                           "KYV curve point index");
}

}  // namespace
