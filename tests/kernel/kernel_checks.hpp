// Checks of the kernel text that run the same way on every device that executes it: the host C++
// build (kernel_host.hpp) and a real OpenCL runtime. A `Device` runs the kernels with one table
// buffer bound; the check functions compare its results with the library, with GoogleTest
// expectations.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "uint.hpp"

namespace kyv::kernel_test {

using U4 = kyv::detail::UInt<4>;

class Device {
 public:
  virtual ~Device() = default;
  // The probe of probes.cl: in holds count * 32 words; returns count * 32 words.
  [[nodiscard]] virtual std::vector<std::uint64_t> probe(std::uint32_t op,
                                                         const std::vector<std::uint64_t>& in) = 0;
  // kyvhash_batch / kyvmix_batch over whole records, launched with `launch` work items (at
  // least the count); out is poisoned with 0xA5 first.
  [[nodiscard]] virtual std::vector<std::uint8_t> batch(const std::vector<std::uint8_t>& in,
                                                        std::uint32_t launch) = 0;
  [[nodiscard]] virtual std::vector<std::uint8_t> mix(const std::vector<std::uint8_t>& in,
                                                      std::uint32_t launch) = 0;
  // kyvhash_scan with hits[0] = 0 first; returns the 1 + max_hits words.
  [[nodiscard]] virtual std::vector<std::uint32_t> scan(const std::array<std::uint8_t, 76>& header,
                                                        std::uint32_t start, std::uint32_t count,
                                                        const std::array<std::uint64_t, 4>& target,
                                                        std::uint32_t max_hits,
                                                        std::uint32_t launch) = 0;
  // kyvhash_build_row into a row of count + 4 entries poisoned with 0xA5 bytes.
  [[nodiscard]] virtual std::vector<std::uint64_t> build_row(
      const std::array<std::uint64_t, 8>& base, std::uint32_t count, std::uint32_t launch) = 0;
};

// The whole table buffer of a window (8-bit pow256 rows unless `pow256_bits` says otherwise),
// from the library's builders.
[[nodiscard]] std::vector<std::uint64_t> tables_for(std::uint32_t window,
                                                    std::uint32_t pow256_bits = 8);

// A few random 80-byte headers, fixed by the seed.
[[nodiscard]] std::vector<std::array<std::uint8_t, 80>> random_headers(std::uint32_t count,
                                                                       std::uint32_t seed);

void check_modular_arithmetic(Device& device);
void check_paired_products(Device& device);
void check_powers(Device& device);
void check_table_powers(Device& device, std::uint32_t pow256_bits);
void check_inversion(Device& device);
void check_field_and_points(Device& device);
// Scalars against the library's curve multiplication, for a uniform window w.
void check_curve(Device& device, std::uint32_t window);
void check_mix_and_hash(Device& device, std::uint32_t random_count);
void check_scan(Device& device);
void check_row_builder(Device& device, const std::vector<std::uint32_t>& counts,
                       const std::vector<std::uint32_t>& launches);

}  // namespace kyv::kernel_test
