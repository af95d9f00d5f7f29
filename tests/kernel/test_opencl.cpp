// The embedded kernel text on a real OpenCL runtime (PoCL's CPU device here), bit for bit
// against the library: the same checks as the host build, at window 4 with the row builder and
// the probe built in, and the mask form of the divsteps in a second program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/kernels/kyvhash_source.hpp"
#include "cl_runner.hpp"
#include "kernel_checks.hpp"

namespace {

using namespace kyv::kernel_test;
using kyv::cl_test::Buffer;
using kyv::cl_test::Program;
using kyv::cl_test::Runner;

std::string probes_text() {
  std::ifstream in(KYV_PROBES_CL);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts the OpenCL program behind the Device interface, so the shared checks can drive it. Each
// call makes its own input and output buffers, runs one kernel and reads the result back; only the
// program and the tables last between calls.
class ClDevice final : public Device {
 public:
  // The probes are appended to the kernel text and compiled with it as one program. `extra`
  // follows the last option directly, so a non-empty value must begin with a space. The window
  // goes to both the compiler and the tables, which have to agree.
  ClDevice(const Runner& runner, std::uint32_t window, const std::string& extra)
      : runner_(runner),
        program_(
            runner.build(std::string(backend::kernels::kyvhash_source()) + probes_text(),
                         "-DKYV_WINDOW=" + std::to_string(window) + " -DKYV_WITH_BUILDER" + extra)),
        tables_(runner.buffer(tables_for(window))) {}

  std::vector<std::uint64_t> probe(std::uint32_t op,
                                   const std::vector<std::uint64_t>& in) override {
    const Buffer b_in = runner_.buffer(in);
    const Buffer b_out = runner_.buffer(in.size() * 8);
    // A probe record is 32 words, and the output buffer has the same size in bytes as the input.
    // The launch is exactly one work item for each record.
    const auto count = static_cast<std::uint32_t>(in.size() / 32);
    runner_.run(program_, "kyv_probe", count, {tables_, b_in, b_out, op, count});
    return runner_.read<std::uint64_t>(b_out);
  }
  std::vector<std::uint8_t> batch(const std::vector<std::uint8_t>& in,
                                  std::uint32_t launch) override {
    return records("kyvhash_batch", in, 80, launch);
  }
  std::vector<std::uint8_t> mix(const std::vector<std::uint8_t>& in,
                                std::uint32_t launch) override {
    return records("kyvmix_batch", in, 64, launch);
  }
  std::vector<std::uint32_t> scan(const std::array<std::uint8_t, 76>& header, std::uint32_t start,
                                  std::uint32_t count, const std::array<std::uint64_t, 4>& target,
                                  std::uint32_t max_hits, std::uint32_t launch) override {
    const Buffer b_header = runner_.buffer(76, header.data());
    const Buffer b_target = runner_.buffer(32, target.data());
    // One word more than max_hits, zeroed so that nothing left from an earlier scan can be taken
    // for a hit.
    const std::vector<std::uint32_t> zero(1 + max_hits, 0);
    const Buffer b_hits = runner_.buffer(zero);
    runner_.run(program_, "kyvhash_scan", launch,
                {tables_, b_header, start, count, b_target, b_hits, max_hits});
    return runner_.read<std::uint32_t>(b_hits);
  }
  std::vector<std::uint64_t> build_row(const std::array<std::uint64_t, 8>& base,
                                       std::uint32_t count, std::uint32_t launch) override {
    // Four points of poison follow the row, so a write past its end shows. They also keep the
    // buffer non-empty when count is 0, as OpenCL refuses a buffer of size zero.
    const std::vector<std::uint64_t> poison(8u * (count + 4), 0xA5A5A5A5A5A5A5A5ull);
    const Buffer b_row = runner_.buffer(poison);
    const Buffer b_base = runner_.buffer(64, base.data());
    runner_.run(program_, "kyvhash_build_row", launch, {b_row, b_base, count});
    return runner_.read<std::uint64_t>(b_row);
  }

 private:
  std::vector<std::uint8_t> records(const char* kernel, const std::vector<std::uint8_t>& in,
                                    std::size_t size, std::uint32_t launch) {
    const Buffer b_in = runner_.buffer(in);
    // Sized by the launch, not by the number of records: 3 records with a launch of 5 give 160
    // bytes, and a slot that no work item writes still reads 0xA5.
    const std::vector<std::uint8_t> poison(32u * launch, 0xA5);
    const Buffer b_out = runner_.buffer(poison);
    const auto count = static_cast<std::uint32_t>(in.size() / size);
    runner_.run(program_, kernel, launch, {tables_, b_in, count, b_out});
    return runner_.read<std::uint8_t>(b_out);
  }

  // Held by reference, so the runner must outlive this object.
  const Runner& runner_;
  Program program_;
  Buffer tables_;
};

Runner& runner() {
  static Runner r;
  return r;
}
ClDevice& device() {
  // Calling runner() here completes its static before this one, so at exit the device is destroyed
  // first, while its runner still exists.
  static ClDevice d(runner(), 4, "");
  return d;
}

TEST(KernelOpenCl, ModularArithmetic) {
  check_modular_arithmetic(device());
  check_paired_products(device());
}
TEST(KernelOpenCl, Powers) {
  check_powers(device());
  check_table_powers(device(), 8);
}
TEST(KernelOpenCl, Inversion) {
  check_inversion(device());
}
TEST(KernelOpenCl, CurveWork) {
  check_field_and_points(device());
  check_curve(device(), 4);
}
TEST(KernelOpenCl, KyvMixAndKyvHash) {
  check_mix_and_hash(device(), 6);
}
TEST(KernelOpenCl, Scan) {
  check_scan(device());
}
TEST(KernelOpenCl, RowBuilder) {
  check_row_builder(device(), {0, 1, 2, 17, 1023}, {1, 5, 64, 10000});
  // 65,535 is 2^16 - 1, a full row of 16-bit digits. A launch of 1 leaves all of it to one work
  // item, while 4,096 items need 16 entries each, with one place to spare.
  check_row_builder(device(), {65535}, {1, 4096});
}
TEST(KernelOpenCl, MaskFormOfTheDivsteps) {
  // A second program with its own tables on the shared runner, released when the test ends.
  ClDevice masks(runner(), 4, " -DKYV_DIVSTEPS_MASKS");
  check_inversion(masks);
}

}  // namespace
