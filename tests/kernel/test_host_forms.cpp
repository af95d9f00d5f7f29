// The forms of the kernel's arithmetic that the CUDA modules take, each a host build of its own
// (the generated instruction lists of the form on their host model, the C around them as the
// form's files have it) with the divsteps its modules take, one window each: every one through
// the same checks as the portable build, bit for bit with the library at each stage, and the
// row builder's rows against the library's tables.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "host_device.hpp"
#include "kernel_checks.hpp"
#include "kernel_host.hpp"

KYV_KERNEL_HOST_ENTRIES(rows)
KYV_KERNEL_HOST_ENTRIES(carry_rows)
KYV_KERNEL_HOST_ENTRIES(split)

namespace {

using namespace kyv::kernel_test;
namespace kh = kyv::kernel_host;

struct Form {
  const char* name;
  kh::Entries (*entries)();
  std::uint32_t window;
  std::uint32_t pow256_bits;
};
// The build options besides the form are the modules' where the arithmetic depends on them (the
// 16-bit power rows of the hash and signed-digit modules), else small.
constexpr std::array<Form, 3> forms = {{
    {"rows", kh::rows::entries, 5, 16},              // the hash modules: packed divsteps
    {"carry_rows", kh::carry_rows::entries, 6, 16},  // signed digits, sm_120: by multiplies
    {"split", kh::split::entries, 5, 8},             // the row builder: by multiplies
}};

class KernelHostForm : public ::testing::TestWithParam<std::size_t> {
 protected:
  static const Form& form() { return forms[GetParam()]; }
  // One table buffer a form, built once.
  static HostDevice& device() {
    static std::array<std::unique_ptr<HostDevice>, forms.size()> devices;
    auto& d = devices[GetParam()];
    if (!d) {
      d = std::make_unique<HostDevice>(tables_for(form().window, form().pow256_bits),
                                       form().entries());
    }
    return *d;
  }
};

TEST_P(KernelHostForm, BuildOptionsGiveTheLayout) {
  const kh::Build b = form().entries().build();
  EXPECT_EQ(b.window, form().window);
  EXPECT_EQ(b.pow256_bits, form().pow256_bits);
  EXPECT_EQ(device().tables().size(), b.table_u64);
}
TEST_P(KernelHostForm, ModularArithmetic) {
  check_modular_arithmetic(device());
}
TEST_P(KernelHostForm, PairedProductsTakeTheFixUpPath) {
  const kh::Entries& e = device().entries();
  e.reset_rare();
  check_paired_products(device());
  EXPECT_GT(e.rare()[4], 0u) << "no operand made the lazy fold carry out";
}
TEST_P(KernelHostForm, FixedExponentPowers) {
  check_powers(device());
}
TEST_P(KernelHostForm, TablePowers) {
  check_table_powers(device(), form().pow256_bits);
}
TEST_P(KernelHostForm, Inversion) {
  check_inversion(device());
}
TEST_P(KernelHostForm, FieldAndPointAddition) {
  check_field_and_points(device());
}
TEST_P(KernelHostForm, CurveMultiplication) {
  check_curve(device(), form().window);
}
TEST_P(KernelHostForm, KyvMixAndKyvHash) {
  check_mix_and_hash(device(), 2);
}
TEST_P(KernelHostForm, Scan) {
  check_scan(device());
}
TEST_P(KernelHostForm, RowBuilder) {
  check_row_builder(device(), {0, 1, 17, 1023}, {1, 3, 64});
  check_row_builder(device(), {65535}, {700});
}

INSTANTIATE_TEST_SUITE_P(Forms, KernelHostForm, ::testing::Range<std::size_t>(0, forms.size()),
                         [](const auto& info) { return std::string(forms[info.param].name); });

}  // namespace
