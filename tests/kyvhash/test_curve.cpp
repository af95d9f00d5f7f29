// Curve point tables at the default window (10): products against libsecp256k1, table layout,
// the window lock, failures and concurrent use.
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

}  // namespace
