// The checks' Device on a host C++ build of the kernel (kernel_host.hpp): the build the program
// links without a namespace, or the one whose entries it is given.
#pragma once

#include <cstring>

#include "kernel_checks.hpp"
#include "kernel_host.hpp"

namespace kyv::kernel_test {

// Runs the kernel's entries as host calls: each method allocates an output, passes raw pointers
// and the launch size to kernel_host::launch and returns that output as a new vector. The object
// owns the tables, which go to every entry here except build_row.
class HostDevice final : public Device {
 public:
  explicit HostDevice(std::vector<std::uint64_t> tables,
                      kernel_host::Entries entries = kernel_host::entries())
      : tables_(std::move(tables)), entries_(entries) {}

  std::vector<std::uint64_t> probe(std::uint32_t op,
                                   const std::vector<std::uint64_t>& in) override {
    // One work item a record. The input should hold whole records, since the division drops a
    // partial one at the end.
    const auto count = static_cast<std::uint32_t>(in.size() / kernel_host::probe_words);
    std::vector<std::uint64_t> out(in.size(), 0);
    kernel_host::launch(count, entries_.probe, tables_.data(), in.data(), out.data(), op, count);
    return out;
  }
  std::vector<std::uint8_t> batch(const std::vector<std::uint8_t>& in,
                                  std::uint32_t launch) override {
    // Every work item has a 32-byte slot, also those beyond the last header. The 0xA5 fill shows
    // whether such a surplus item wrote anything.
    std::vector<std::uint8_t> out(32u * launch, 0xA5);
    kernel_host::launch(launch, entries_.batch, tables_.data(), in.data(),
                        static_cast<std::uint32_t>(in.size() / 80), out.data());
    return out;
  }
  std::vector<std::uint8_t> mix(const std::vector<std::uint8_t>& in,
                                std::uint32_t launch) override {
    // Filled as in batch; the inputs are 64 bytes each here.
    std::vector<std::uint8_t> out(32u * launch, 0xA5);
    kernel_host::launch(launch, entries_.mix, tables_.data(), in.data(),
                        static_cast<std::uint32_t>(in.size() / 64), out.data());
    return out;
  }
  std::vector<std::uint32_t> scan(const std::array<std::uint8_t, 76>& header, std::uint32_t start,
                                  std::uint32_t count, const std::array<std::uint64_t, 4>& target,
                                  std::uint32_t max_hits, std::uint32_t launch) override {
    // Word 0 is the hit counter and has to start at zero; room for max_hits nonces follows.
    std::vector<std::uint32_t> hits(1 + max_hits, 0);
    kernel_host::launch(launch, entries_.scan, tables_.data(), header.data(), start, count,
                        target.data(), hits.data(), max_hits);
    return hits;
  }
  std::vector<std::uint64_t> build_row(const std::array<std::uint64_t, 8>& base,
                                       std::uint32_t count, std::uint32_t launch) override {
    // Eight words an entry, with four entries more than `count`. The pattern left in them reveals
    // a write past the row.
    std::vector<std::uint64_t> row(8u * (count + 4), 0xA5A5A5A5A5A5A5A5ull);
    kernel_host::launch(launch, entries_.build_row, row.data(), base.data(), count);
    return row;
  }

  [[nodiscard]] const std::vector<std::uint64_t>& tables() const { return tables_; }
  [[nodiscard]] const kernel_host::Entries& entries() const { return entries_; }

 private:
  std::vector<std::uint64_t> tables_;
  kernel_host::Entries entries_;
};

}  // namespace kyv::kernel_test
