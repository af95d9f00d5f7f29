// The kernel text as host C++ with other build options: window 6, 12-bit pow256 rows, the
// mask form of the divsteps and CUDA's form of the rotations and shifts (on 32-bit halves).
#include <gtest/gtest.h>

#include "host_device.hpp"
#include "kernel_checks.hpp"
#include "kernel_host.hpp"

namespace {

using namespace kyv::kernel_test;
namespace kh = kyv::kernel_host;

HostDevice& device() {
  static HostDevice d(tables_for(6, 12));
  return d;
}

TEST(KernelHostVariant, TwelveBitPowerRows) {
  const kh::Build b = kh::build();
  EXPECT_EQ(b.pow256_bits, 12u);
  EXPECT_EQ(b.table_curve, 370688u);  // 10,240 + 22 * 4,096 * 4
  EXPECT_EQ(device().tables().size(), b.table_u64);
  // The top digit (21) takes bits 252 to 255 only.
  check_table_powers(device(), 12);
}

TEST(KernelHostVariant, MaskFormOfTheDivsteps) {
  check_inversion(device());
}
TEST(KernelHostVariant, CurveMultiplication) {
  check_curve(device(), 6);
}
TEST(KernelHostVariant, KyvMix) {
  check_mix_and_hash(device(), 1);
}

}  // namespace
