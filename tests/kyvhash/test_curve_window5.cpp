// Curve point tables at a small window (5 bits: 52 digits, a last row of one point), where every
// entry of every table is checked against libsecp256k1, and digits fall on every offset within
// a limb. A program of its own because the window is fixed per process.
#include <gtest/gtest.h>

#include "curve_checks.hpp"

namespace {

using namespace curve_checks;

TEST(CurveWindow5, EveryEntryAndProductsMatchLibsecp256k1) {
  kyv::detail::configure_window(5);
  check_shape_and_identity({5, 52, 31, 1, 31 * 51 + 1});
  check_entries(true);
  check_products(200);
}

TEST(CurveWindow5, FourProductsAtOnceMatchLibsecp256k1) {
  check_products4(100);
}

}  // namespace
