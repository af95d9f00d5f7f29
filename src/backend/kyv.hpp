#pragma once
// KYVHash on a card, the part both backends share: the batch hash each implements (`KyvOps`),
// the self-test a card passes before it may mine, and the host-built table buffer that OpenCL
// cards upload (`host_tables`, shared between cards preparing the same window at once).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "consensus/consensus.hpp"

namespace backend {
class MiningBackend;
}

namespace backend::kyv {

// The batch hash of a card with a prepared KYVHash kernel: digest i is KYVHash of header i, one
// digest per header in the same order, or an error text naming the failed step. Called by the
// self-test on the thread that owns the backend.
class KyvOps {
 public:
  virtual ~KyvOps() = default;
  [[nodiscard]] virtual std::expected<std::vector<consensus::Hash>, std::string> kyv_batch(
      std::span<const consensus::Header> headers) = 0;
};

// Checks a freshly prepared card against the CPU: 16 whole headers (the node's two vectors, 14
// random) through `ops.kyv_batch`, then three scans of 128 nonces at a 1-in-8 target through the
// backend's own enqueue/collect, compared with a scan on the CPU. Needs a prepared kernel,
// nothing in flight and a ready CPU reference (it hashes with consensus::KYVHASH). The inputs
// come from a seed taken from the system clock. Nothing is in flight afterwards, whatever the
// outcome; on failure the text says where the card differs (the caller prefixes
// "self-test failed: ").
[[nodiscard]] std::expected<void, std::string> self_test(KyvOps& ops, MiningBackend& backend);

// The shared, read-only host table buffer of one window (words of the GPU table layout).
using HostTables = std::shared_ptr<const std::vector<std::uint64_t>>;

// The GPU table buffer of `window` (2 to 20), shared with any preparation that holds the same
// window's buffer right now, else built anew with kyvhash::gpu_tables (whose error text is
// returned unchanged). The process-wide cache keeps only a weak reference: the buffer lives as
// long as a caller holds it. Any thread; a build runs under the cache's lock, so a second caller
// waits for it.
[[nodiscard]] std::expected<HostTables, std::string> host_tables(std::uint32_t window);

}  // namespace backend::kyv

// --- the self-test's parts and seams, for tests ---

namespace backend::kyv::detail {

// Xorshift generator: one 64-bit state, a step is x ^= x << 13; x ^= x >> 7; x ^= x << 17.
class Generator {
 public:
  explicit Generator(std::uint64_t state) noexcept : state_(state) {}
  std::uint64_t step() noexcept;
  // The lowest 8 bits of the state after one step.
  std::uint8_t byte() noexcept { return static_cast<std::uint8_t>(step()); }

 private:
  std::uint64_t state_;
};

// The seed used when the system clock reads a time before 1970.
inline constexpr std::uint64_t FIXED_SEED = 0x9E3779B97F4A7C15;

// Nanoseconds since 1970 kept in 64 bits with the lowest bit set; FIXED_SEED before 1970.
[[nodiscard]] std::uint64_t seed_from(std::chrono::system_clock::time_point now) noexcept;

// Bytes 0-3 of every test header and scan prefix: version 0x20001800, little-endian.
inline constexpr std::array<std::uint8_t, 4> VERSION_BYTES = {0x00, 0x18, 0x00, 0x20};

// The scan phase's target, most significant byte first: 0x1F then 31 bytes 0xFF.
[[nodiscard]] consensus::Target scan_target() noexcept;

// Nonces of one scan launch, and the first nonce of case 2 (the last 128 of the range).
inline constexpr std::uint32_t SCAN_NONCES = 128;
inline constexpr std::uint32_t LAST_START = 0xFFFFFF80;

// The start nonce of cases 0 and 1 from one generator step: its low 32 bits modulo 2^32 - 128.
[[nodiscard]] std::uint32_t start_from_draw(std::uint64_t step) noexcept;

struct ScanCase {
  std::array<std::uint8_t, 76> prefix{};
  std::uint32_t start = 0;
};

// Everything the self-test draws from its seed, in the order drawn.
struct Draws {
  std::array<consensus::Header, 14> random_headers{};
  std::array<ScanCase, 3> cases{};
};
[[nodiscard]] Draws draw(std::uint64_t seed);

// The self-test from a given seed with a given CPU reference.
[[nodiscard]] std::expected<void, std::string> self_test(KyvOps& ops, MiningBackend& backend,
                                                         std::uint64_t seed,
                                                         consensus::ReferenceHash reference);

// The cache behind host_tables, with its builder as a seam. One mutex serialises every lookup
// and build; the entry holds a window and a weak reference only.
class HostTableCache {
 public:
  using Builder = std::expected<std::vector<std::uint64_t>, std::string> (*)(std::uint32_t);
  explicit HostTableCache(Builder build) noexcept : build_(build) {}
  [[nodiscard]] std::expected<HostTables, std::string> get(std::uint32_t window);

 private:
  Builder build_;
  std::mutex mutex_;
  std::optional<std::pair<std::uint32_t, std::weak_ptr<const std::vector<std::uint64_t>>>> entry_;
};

}  // namespace backend::kyv::detail
