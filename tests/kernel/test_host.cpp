// The kernel text as host C++ at window 5, bit for bit against the library (also under the
// sanitizers, which see the kernel's private arrays).
#include <gtest/gtest.h>

#include <algorithm>

#include "host_device.hpp"
#include "kernel_checks.hpp"
#include "kernel_host.hpp"
#include "kyvhash/kyvhash.h"
#include "uint.hpp"

namespace {

using namespace kyv::kernel_test;
namespace kh = kyv::kernel_host;

HostDevice& device() {
  static HostDevice d(tables_for(5));
  return d;
}

TEST(KernelHost, BuildOptionsGiveTheLayout) {
  const kh::Build b = kh::build();
  EXPECT_EQ(b.window, 5u);
  EXPECT_EQ(b.wide, 0u);
  EXPECT_EQ(b.digits, 52u);
  EXPECT_EQ(b.table_curve, 43008u);
  EXPECT_EQ(b.table_u64, 43008u + 4u * 52u * 31u * 8u);
  EXPECT_EQ(device().tables().size(), b.table_u64);
}

TEST(KernelHost, ModularArithmetic) {
  check_modular_arithmetic(device());
}

TEST(KernelHost, PairedProductsTakeTheFixUpPath) {
  kh::reset_rare_counts();
  check_paired_products(device());
  EXPECT_GT(kh::rare_counts()[4], 0u) << "no operand made the lazy fold carry out of word 1";
}

TEST(KernelHost, FixedExponentPowers) {
  check_powers(device());
}
TEST(KernelHost, TablePowers) {
  check_table_powers(device(), 8);
}
TEST(KernelHost, Inversion) {
  check_inversion(device());
}
TEST(KernelHost, FieldAndPointAddition) {
  check_field_and_points(device());
}
TEST(KernelHost, CurveMultiplication) {
  check_curve(device(), 5);
}
TEST(KernelHost, KyvMixAndKyvHash) {
  check_mix_and_hash(device(), 3);
}
TEST(KernelHost, Scan) {
  check_scan(device());
}

TEST(KernelHost, RowBuilder) {
  check_row_builder(device(), {0, 1, 2, 17, 1023}, {1, 3, 64, 10000});
  check_row_builder(device(), {65535}, {1, 700});
}

// A launch far above 2^28 work items: stretch * gid passes 2^32, so the first entry of such an
// item must be computed in 64 bits (in 32 bits work item 2^28 would start at entry 1 again).
TEST(KernelHost, RowBuilderHugeLaunchWritesEachEntryOnce) {
  const std::uint32_t count = 65535, size = 0xffffffffu;
  std::vector<std::uint64_t> ref(kyvhash_gpu_row_u64(16));
  ASSERT_EQ(kyvhash_gpu_curve_row(16, 1, 2, ref.data(), ref.size()), 0);
  std::vector<std::uint64_t> row(8u * count, 0xA5A5A5A5A5A5A5A5ull);
  for (std::uint32_t gid : {1u << 28, (1u << 28) + 1, 0xfffffffeu}) {
    kh::kyvhash_build_row({gid, size}, row.data(), ref.data(), count);
  }
  EXPECT_TRUE(std::all_of(row.begin(), row.end(),
                          [](std::uint64_t x) { return x == 0xA5A5A5A5A5A5A5A5ull; }));
  // The items that own entries (16 each) build the whole row.
  for (std::uint32_t gid = 0; gid < (count + 15) / 16; ++gid) {
    kh::kyvhash_build_row({gid, size}, row.data(), ref.data(), count);
  }
  EXPECT_TRUE(std::equal(row.begin(), row.end(), ref.begin()));
}

}  // namespace
