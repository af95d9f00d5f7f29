#pragma once
// The signed-digit kernels of one window code on one device, and the checks every device must
// pass against the library: the rows the module's own row builder makes, curve sums, batches
// and scans. Each test executable supplies a device: the kernel text compiled as C++ (every
// work item run on the host) or built by an OpenCL runtime (PoCL on the test machine).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace signed_digit_test {

// The window code whose tables the tests build: each test program is compiled for one
// (KYV_TEST_SIGNED_CODE), the smallest signed-digit window unless it says otherwise.
#ifndef KYV_TEST_SIGNED_CODE
#define KYV_TEST_SIGNED_CODE 117
#endif
inline constexpr std::uint32_t CODE = KYV_TEST_SIGNED_CODE;

class Device {
 public:
  virtual ~Device() = default;
  // Takes the whole table buffer; the row builder and the hash kernels use it from then on.
  virtual void load_tables(std::vector<std::uint64_t> words) = 0;
  // kyvhash_build_row into words [offset, offset + 8 count) of the table buffer, from the affine
  // base point (eight words), with `work_items` work items.
  virtual void build_row(std::uint64_t offset, const std::array<std::uint64_t, 8>& base,
                         std::uint32_t count, std::uint32_t work_items) = 0;
  // The table buffer as it is after the builds so far; valid until the next call on the device.
  virtual std::span<const std::uint64_t> read_tables() = 0;
  // kyvhash_batch over 80-byte headers, one work item each 16 of them.
  virtual std::vector<std::array<std::uint8_t, 32>> batch(
      const std::vector<std::array<std::uint8_t, 80>>& headers) = 0;
  // kyvhash_scan with `work_items` work items; the hit list (counter, then up to max_hits).
  virtual std::vector<std::uint32_t> scan(const std::array<std::uint8_t, 76>& header76,
                                          std::uint32_t start_nonce, std::uint32_t nonce_count,
                                          const std::array<std::uint64_t, 4>& target,
                                          std::uint32_t max_hits, std::uint32_t work_items) = 0;
};

// Builds the whole table buffer of CODE on the device with its row builder, the rows of one
// table with different launch sizes.
void build_tables(Device& device);

// Samples of every row of every curve of the built buffer (the first, middle and last two
// points) equal the library's points, and the rows fill the buffer exactly.
void check_rows(Device& device);

// Batches over the node's vectors and random headers equal the library's hashes.
void check_batches(Device& device);

// Scans whose nonce count is not a multiple of 16 find exactly the CPU's hits and nothing past
// the count.
void check_scans(Device& device);

}  // namespace signed_digit_test
