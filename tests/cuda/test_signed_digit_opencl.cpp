// The signed-digit kernels built by an OpenCL runtime (PoCL on the CPU here), bit for bit
// against the library: the module's own row builder makes the tables, then batches and scans.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cl_runner.hpp"
#include "signed_digit_device.hpp"

namespace backend::kernels {
std::string_view signed_digit_source() noexcept;
}

namespace {

using namespace signed_digit_test;
using kyv::cl_test::Buffer;
using kyv::cl_test::Program;
using kyv::cl_test::Runner;

class OpenClDevice final : public Device {
 public:
  OpenClDevice()
      : program_(runner_.build(std::string(backend::kernels::signed_digit_source()),
                               "-DKYV_SIGNED_CODE=" + std::to_string(CODE))) {}

  void load_tables(std::vector<std::uint64_t> words) override {
    tables_ = std::make_unique<Buffer>(runner_.buffer(words.size() * 8, words.data()));
  }
  void build_row(std::uint64_t offset, const std::array<std::uint64_t, 8>& base,
                 std::uint32_t count, std::uint32_t work_items) override {
    // The row goes to a buffer of its own and is copied in place afterwards, as a backend may.
    Buffer row = runner_.buffer(count * 64);
    Buffer base_buffer = runner_.buffer(64, base.data());
    runner_.run(program_, "kyvhash_build_row", work_items, {row, base_buffer, count});
    rows_.push_back({offset, runner_.read<std::uint64_t>(row)});
  }
  std::span<const std::uint64_t> read_tables() override {
    words_ = runner_.read<std::uint64_t>(*tables_);
    for (const auto& [offset, row] : rows_) {
      std::copy(row.begin(), row.end(), words_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    rows_.clear();
    tables_ = std::make_unique<Buffer>(runner_.buffer(words_));
    return words_;
  }
  std::vector<std::array<std::uint8_t, 32>> batch(
      const std::vector<std::array<std::uint8_t, 80>>& headers) override {
    Buffer in = runner_.buffer(headers.size() * 80, headers.data());
    Buffer out = runner_.buffer(headers.size() * 32);
    const auto count = static_cast<std::uint32_t>(headers.size());
    runner_.run(program_, "kyvhash_batch", (count + 15) / 16, {*tables_, in, count, out});
    std::vector<std::array<std::uint8_t, 32>> digests(headers.size());
    runner_.read(out, digests.data(), digests.size() * 32);
    return digests;
  }
  std::vector<std::uint32_t> scan(const std::array<std::uint8_t, 76>& header76,
                                  std::uint32_t start_nonce, std::uint32_t nonce_count,
                                  const std::array<std::uint64_t, 4>& target,
                                  std::uint32_t max_hits, std::uint32_t work_items) override {
    Buffer header = runner_.buffer(76, header76.data());
    Buffer limbs = runner_.buffer(32, target.data());
    std::vector<std::uint32_t> zero(1 + max_hits, 0);
    Buffer hits = runner_.buffer(zero);
    runner_.run(program_, "kyvhash_scan", work_items,
                {*tables_, header, start_nonce, nonce_count, limbs, hits, max_hits});
    return runner_.read<std::uint32_t>(hits);
  }

 private:
  Runner runner_;
  Program program_;
  std::unique_ptr<Buffer> tables_;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> rows_;
  std::vector<std::uint64_t> words_;  // the last read_tables
};

// One program build and one table build for all tests.
class SignedDigitOpenCl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = new OpenClDevice;
    build_tables(*device_);
    // The rows built in buffers of their own are copied into the table buffer here.
    (void)device_->read_tables();
  }
  static OpenClDevice* device_;
};
OpenClDevice* SignedDigitOpenCl::device_ = nullptr;

TEST_F(SignedDigitOpenCl, RowsEqualTheLibrarysPoints) {
  check_rows(*device_);
}

TEST_F(SignedDigitOpenCl, BatchesEqualTheLibrary) {
  check_batches(*device_);
}

TEST_F(SignedDigitOpenCl, ScansFindExactlyTheCpusHits) {
  check_scans(*device_);
}

}  // namespace
