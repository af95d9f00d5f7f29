// The signed-digit kernels compiled as C++ on the host, bit for bit against the library:
// tables from the module's own row builder, curve sums at the edges of the scalar range,
// batches and scans.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "kyvhash/lib.hpp"
#include "signed_digit_device.hpp"
#include "signed_digit_host.hpp"
#include "tables.hpp"

namespace {

using namespace signed_digit_test;

// Keeps the table buffer in one vector and lets the kernels work on it in place, so a built row is
// in the table as soon as build_row returns. Rows may be built only after load_tables has set the
// size, because nothing here grows the vector.
class HostDevice final : public Device {
 public:
  void load_tables(std::vector<std::uint64_t> words) override { tables_ = std::move(words); }
  void build_row(std::uint64_t offset, const std::array<std::uint64_t, 8>& base,
                 std::uint32_t count, std::uint32_t work_items) override {
    // The offset counts 64-bit words, not bytes or points, and the row's 8 * count words must lie
    // inside the vector.
    signed_digit_host::build_row(tables_.data() + offset, base.data(), count, work_items);
  }
  // The span looks straight into tables_, so a later load_tables leaves it dangling.
  std::span<const std::uint64_t> read_tables() override { return tables_; }
  std::vector<std::array<std::uint8_t, 32>> batch(
      const std::vector<std::array<std::uint8_t, 80>>& headers) override {
    // The headers lie back to back in the vector, so a pointer to the first reaches them all. The
    // list must not be empty, since front() needs an element.
    std::vector<std::array<std::uint8_t, 32>> out(headers.size());
    signed_digit_host::batch(tables_.data(), headers.front().data(),
                             static_cast<std::uint32_t>(headers.size()), out.front().data());
    return out;
  }
  std::vector<std::uint32_t> scan(const std::array<std::uint8_t, 76>& header76,
                                  std::uint32_t start_nonce, std::uint32_t nonce_count,
                                  const std::array<std::uint64_t, 4>& target,
                                  std::uint32_t max_hits, std::uint32_t work_items) override {
    // One counter word comes before the max_hits nonce slots, which makes 65 words for a limit of
    // 64. Zeros at the start let unused slots read as 0.
    std::vector<std::uint32_t> hits(1 + max_hits, 0);
    signed_digit_host::scan(tables_.data(), header76.data(), start_nonce, nonce_count,
                            target.data(), hits.data(), max_hits, work_items);
    return hits;
  }
  const std::vector<std::uint64_t>& tables() const { return tables_; }

 private:
  std::vector<std::uint64_t> tables_;
};

// One table build for all tests: about 300 MB at s17, 1.4 GB at s20, 4.3 GB at s22.
class SignedDigitHost : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite. The tests leave the tables
  // unchanged, so they can share the device and run in any order.
  static void SetUpTestSuite() {
    device_ = new HostDevice;
    build_tables(*device_);
  }
  static HostDevice* device_;
};
HostDevice* SignedDigitHost::device_ = nullptr;

TEST_F(SignedDigitHost, RowsEqualTheLibrarysPoints) {
  check_rows(*device_);
}

// The limbs go from least to most significant, so the last argument holds bits 192 to 255.
kyv::detail::UInt<4> u256(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  return {{a, b, c, d}};
}

// Compares the kernel's sum with the library's multiple for 18 chosen and 24 random scalars on
// each of the four curves. The chosen ones sit where carries, signs or the reduction by the curve
// order n may go wrong: around 0, n, n / 2 and 2^255, and at the largest 256-bit value.
TEST_F(SignedDigitHost, CurveSumsEqualTheLibrarysMultiplesAcrossTheScalarRange) {
  ASSERT_TRUE(kyvhash::initialize().has_value());
  const auto n = kyv::detail::constants::curve_order;
  // Subtracts a small number with the borrow passed up through d. For 2^255 - 1 the three low
  // limbs wrap to all ones, each borrowing 1, and the top limb drops to 2^63 - 1.
  auto minus = [](kyv::detail::UInt<4> a, std::uint64_t d) {
    for (auto& limb : a.v) {
      const std::uint64_t before = limb;
      limb -= d;
      d = before < d ? 1 : 0;
    }
    return a;
  };
  auto plus = [](kyv::detail::UInt<4> a, std::uint64_t d) {
    for (auto& limb : a.v) {
      limb += d;
      // A sum smaller than what was added has wrapped, so 1 is carried into the next limb.
      d = limb < d ? 1 : 0;
    }
    return a;
  };
  const auto half = u256(0, 0, 0, 1ULL << 63);  // 2^255
  // The 256-bit value moves right by one bit, with the lowest bit of each limb becoming the top
  // bit of the limb below it.
  const auto n_half = u256((n.v[0] >> 1) | (n.v[1] << 63), (n.v[1] >> 1) | (n.v[2] << 63),
                           (n.v[2] >> 1) | (n.v[3] << 63), n.v[3] >> 1);  // (n - 1) / 2
  std::vector<kyv::detail::UInt<4>> scalars = {u256(0, 0, 0, 0),
                                               n,
                                               minus(n, 1),
                                               plus(n, 1),
                                               u256(1, 0, 0, 0),
                                               u256(2, 0, 0, 0),
                                               u256(1ULL << 16, 0, 0, 0),
                                               u256((1ULL << 16) + 1, 0, 0, 0),
                                               u256(1ULL << 17, 0, 0, 0),
                                               minus(half, 1),
                                               half,
                                               plus(half, 1),
                                               n_half,
                                               plus(n_half, 1),
                                               minus(n_half, 1),
                                               u256(~0ULL, ~0ULL, ~0ULL, ~0ULL),
                                               u256(0, 0, 0, 1ULL << 46),
                                               u256(~0ULL, ~0ULL, ~0ULL, 0)};
  std::mt19937_64 random(255);
  for (int i = 0; i < 24; ++i) {
    // These are any 256-bit values and are not reduced first, so a scalar at or above n may occur.
    scalars.push_back(u256(random(), random(), random(), random()));
  }
  // Both sizes are in words and must repeat the layout of build_tables: the power tables first,
  // then the curve tables one after another. Curve 2 thus starts at power + 2 * per_curve.
  const std::uint64_t per_curve = signed_digit_host::points_per_curve() * 8;
  const std::uint64_t power = kyvhash::gpu_power_tables_bits(16)->size();
  for (std::uint32_t curve = 0; curve < 4; ++curve) {
    for (const auto& k : scalars) {
      const auto want = kyv::detail::curve_multiply(curve, k);
      const auto got =
          signed_digit_host::curve_mul(device_->tables().data() + power + curve * per_curve, k.v);
      // Words 0 to 3 of the result are x and words 4 to 7 are y. For scalars 0 and n the two sides
      // must also agree on how the invalid point is written.
      EXPECT_TRUE(std::equal(want.x.v.begin(), want.x.v.end(), got.begin()) &&
                  std::equal(want.y.v.begin(), want.y.v.end(), got.begin() + 4))
          << "curve " << curve << ", k " << std::hex << k.v[3] << ' ' << k.v[2] << ' ' << k.v[1]
          << ' ' << k.v[0];
    }
  }
}

TEST_F(SignedDigitHost, BatchesEqualTheLibrary) {
  check_batches(*device_);
}

// The work items run on several threads, so the order of the hits can change between runs; the
// check compares them as sets.
TEST_F(SignedDigitHost, ScansFindExactlyTheCpusHits) {
  check_scans(*device_);
}

}  // namespace
