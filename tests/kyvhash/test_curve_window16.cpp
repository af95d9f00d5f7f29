// Curve point tables in fast mode (window 16): products against libsecp256k1, table layout and
// the mode lock. A program of its own because the window is fixed per process.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "curve_checks.hpp"
#include "kyvhash/kyvhash.h"

namespace {

using namespace curve_checks;

TEST(CurveWindow16, FastModeLocksOnInitialization) {
  kyv::configure(kyv::Mode::Fast);
  EXPECT_EQ(kyv::build_info().window, 16u);
  EXPECT_EQ(kyv::build_info().table_bytes, 268'775'680u);
  kyv::initialize();
  EXPECT_NO_THROW(kyv::configure(kyv::Mode::Fast));
  try {
    kyv::configure(kyv::Mode::Compact);
    ADD_FAILURE() << "the mode changed after initialization";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string_view(e.what()), "KYV mode cannot change after initialization");
  }
  EXPECT_EQ(kyv::build_info().window, 16u);

  // The flat interface sees the same fixed mode: fast accepted again, compact refused.
  EXPECT_EQ(kyvhash_initialize(1), 0);
  EXPECT_EQ(kyvhash_initialize(0), -1);
  EXPECT_EQ(kyvhash_initialize(1), 0);
  EXPECT_EQ(kyvhash_table_bytes(), 268'775'680u);
}

TEST(CurveWindow16, Shape) {
  check_shape_and_identity({16, 16, 65535, 65535, 1'048'560});
}

TEST(CurveWindow16, ProductsMatchLibsecp256k1) {
  check_products(100);
}

TEST(CurveWindow16, FourProductsAtOnceMatchLibsecp256k1) {
  check_products4(40);
}

TEST(CurveWindow16, TableEntriesAreDigitMultiples) {
  check_entries(false);
}

TEST(CurveWindow16, ConcurrentMultiplications) {
  check_concurrent_use();
}

}  // namespace
