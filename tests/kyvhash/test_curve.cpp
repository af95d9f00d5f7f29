// Curve point tables at the default window (10): products against libsecp256k1, table layout,
// the window lock, failures and concurrent use.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "curve_checks.hpp"

namespace {

using namespace curve_checks;

TEST(CurveWindow10, WindowIsTenWithoutConfiguration) {
  EXPECT_EQ(kyv::build_info().window, 10u);
  check_shape_and_identity({10, 26, 1023, 63, 25638});
}

TEST(CurveWindow10, ProductsMatchLibsecp256k1) {
  check_products(100);
}

TEST(CurveWindow10, FourProductsAtOnceMatchLibsecp256k1) {
  check_products4(100);
}

TEST(CurveWindow10, TableEntriesAreDigitMultiples) {
  check_entries(false);
}

TEST(CurveWindow10, ConcurrentMultiplications) {
  check_concurrent_use();
}

TEST(CurveWindow10, WindowStaysFixedOnceATableExists) {
  (void)kyv::detail::generator_table();
  EXPECT_NO_THROW(kyv::configure(kyv::Mode::Compact));
  try {
    kyv::configure(kyv::Mode::Fast);
    ADD_FAILURE() << "the window changed after a table was built";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string_view(e.what()), "KYV mode cannot change after initialization");
  }
  EXPECT_EQ(kyv::build_info().window, 10u);
  EXPECT_EQ(kyv::detail::active_window(), 10u);
}

TEST(CurveWindow10, PointOffTheCurveIsRejected) {
  UInt<4> y = constants::H_y;
  y.v[0] ^= 1;
  try {
    const CurveTable table(constants::H_x, y);
    ADD_FAILURE() << "a point off the curve was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string_view(e.what()), "Invalid KYV curve constant");
  }
  // The invalid-point constant itself is no curve point: its x is the field prime.
  try {
    const CurveTable table(constants::INVALID_POINT_x, constants::INVALID_POINT_y);
    ADD_FAILURE() << "the invalid point was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string_view(e.what()), "Invalid KYV curve constant");
  }
}

// The constants no product of a valid scalar reaches: a typo in them would go unnoticed by the
// hash check values. The invalid point's x is the field prime 2^256 - 2^32 - 977.
TEST(CurveWindow10, InvalidPointAndGroupOrderConstants) {
  // -(2^32 + 977) modulo 2^256.
  const UInt<4> field_prime = ~UInt<4>{{0x100000000ull + 977}} + UInt<4>{{1}};
  EXPECT_EQ(constants::INVALID_POINT_x, field_prime);
  EXPECT_EQ(constants::INVALID_POINT_x, (UInt<4>{{0xfffffffefffffc2f, ~0ull, ~0ull, ~0ull}}));
  EXPECT_EQ(
      constants::INVALID_POINT_y,
      (UInt<4>{{0xb0d1596d3e58acfd, 0xcca6988067678d8d, 0xae3609da2bb48f73, 0x0f63cbbb426c5da1}}));
  EXPECT_EQ(constants::INVALID_POINT,
            (Point{constants::INVALID_POINT_x, constants::INVALID_POINT_y}));
  EXPECT_EQ(
      constants::curve_order,
      (UInt<4>{{0xbfd25e8cd0364141, 0xbaaedce6af48a03b, 0xfffffffffffffffe, 0xffffffffffffffff}}));
}

}  // namespace
