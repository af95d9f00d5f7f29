// Numbers as shown: fixed decimals and the miner's short scientific form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/number.hpp"

namespace {

TEST(Number, FixedAndScientific) {
  EXPECT_EQ(text::format_scientific(2000, 2), "2.00e3");
  EXPECT_EQ(text::format_scientific(0, 2), "0.00e0");
  EXPECT_EQ(text::format_scientific(1.5e300, 1), "1.5e300");
  EXPECT_EQ(text::format_scientific(0.0123, 2), "1.23e-2");
  EXPECT_EQ(text::format_scientific(-5e-5, 1), "-5.0e-5");
  EXPECT_EQ(text::format_fixed(0.5, 0), "0");  // ties follow the formatting library
  EXPECT_EQ(text::format_fixed(-1.25, 1), "-1.2");
  EXPECT_EQ(text::format_fixed(1e300, 0).size(), 301u);  // the longest texts still fit
  EXPECT_EQ(text::format_fixed(std::numeric_limits<double>::infinity(), 1), "inf");
}

}  // namespace
