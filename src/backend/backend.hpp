#pragma once
// The device interface: the one abstract type through which a GPU worker thread drives a card.
// `CudaBackend` (backend/cuda) and `OpenClBackend` (backend/opencl) talk to hardware; `Closed`
// stands in for a card the worker released or gave up. Opening one is backend/discovery.hpp's.
//
// Ownership and threads: a backend is created, used and destroyed by one GPU worker thread and
// nothing else calls it, so it needs no lock; it may be moved to another thread between calls.
// Dropping it releases the card and everything allocated on it (context, module or program,
// stream or queue, buffers, events), so the same card can be opened again right after.
//
// Failures are error texts (short lower-case phrases, often a step, a colon and the driver's
// message); no operation ends the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/completion.hpp"
#include "shared/algo.hpp"
#include "tuning/window_code.hpp"

namespace backend {

// A table window's code (tuning/window_code.hpp); the signed-digit family is CUDA's alone.
using WindowCode = tuning::WindowCode;

// Free and total device memory in bytes.
struct Memory {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Memory&, const Memory&) = default;
};

// One launch as the worker describes it; borrowed for the `enqueue` call, which copies what it
// needs before returning. Kept by the worker: count >= 1 and start_nonce + count <= 2^32 (the
// last launch below 2^32 is cut short rather than wrap).
struct Launch {
  std::span<const std::uint8_t, 76> header;  // the 80-byte header without its nonce
  std::span<const std::uint8_t, 32> target;  // the share target, most significant byte first
  std::uint32_t start_nonce = 0;
  std::uint32_t count = 0;
  shared::Algo algo = shared::ALGO_KYVHASH;
};

// What one finished launch yields.
struct Collected {
  std::vector<std::uint32_t> nonces;  // the kernel's hit list in its order, at most 64 entries
  std::optional<std::chrono::nanoseconds> device_time;  // when the backend measured it
  std::size_t reported = 0;  // the kernel's hit counter; above nonces.size() when hits were lost
};

// At most this many launches are queued on one backend (one per launch slot).
inline constexpr std::size_t MAX_IN_FLIGHT = 2;
// At most this many nonces come back from one launch.
inline constexpr std::size_t MAX_HITS = 64;

// Texts every backend gives for the same refusals (enqueue's checks, in this order: count,
// depth, algorithm, kernel).
inline constexpr std::string_view ZERO_LAUNCH = "a launch of 0 nonces";
inline constexpr std::string_view TOO_MANY_LAUNCHES = "too many launches in flight";
inline constexpr std::string_view NO_LAUNCH = "no launch in flight";
inline constexpr std::string_view NO_KYVHASH_KERNEL = "this backend has no KYVHash kernel";
inline constexpr std::string_view DEVICE_CLOSED = "the device is closed";
// "no kernel for {}" with the algorithm's display name.
[[nodiscard]] std::string no_kernel_for(shared::Algo algo);

// The first three of enqueue's checks, which every hardware backend makes the same way:
// ZERO_LAUNCH, TOO_MANY_LAUNCHES (with `in_flight` launches queued), no_kernel_for.
[[nodiscard]] std::expected<void, std::string> check_launch(const Launch& launch,
                                                            std::size_t in_flight);

class MiningBackend {
 public:
  MiningBackend() = default;
  MiningBackend(const MiningBackend&) = delete;
  MiningBackend& operator=(const MiningBackend&) = delete;
  // Releases every device resource the backend holds.
  virtual ~MiningBackend() = default;

  // The label for messages: "CUDA: {}", "OpenCL: {}" with the device's name, or "closed".
  [[nodiscard]] virtual std::string name() const = 0;
  // Whether the build has a kernel for the algorithm at all, before and independent of any
  // preparation: ALGO_KYVHASH for hardware backends.
  [[nodiscard]] virtual bool has_kernel(shared::Algo algo) const = 0;
  // True only for ALGO_KYVHASH while a KYVHash kernel is prepared and has passed its self-test.
  [[nodiscard]] virtual bool supports(shared::Algo algo) const = 0;
  // Loads or builds the window's kernel, puts its tables on the card and self-tests both
  // against the CPU reference; the wall time of the whole call. It first gives up queued
  // launches and drops the held kernel, so while it runs and after a failure no kernel is held
  // (supports(ALGO_KYVHASH) false, kyvhash_window none); the backend accepts another call
  // afterwards.
  [[nodiscard]] virtual std::expected<std::chrono::nanoseconds, std::string> prepare_kyvhash(
      WindowCode window);
  // The window of the prepared kernel; none before a successful preparation.
  [[nodiscard]] virtual std::optional<WindowCode> kyvhash_window() const;
  // Free and total device memory now; none when the backend cannot tell (only a backend that
  // answers is ever tuned).
  [[nodiscard]] virtual std::optional<Memory> memory() const;
  // The multiprocessor count, at least 1 where known; 0 when the backend cannot tell.
  [[nodiscard]] virtual std::uint32_t multiprocessors() const;
  // Bytes of device memory the window's kernels would take once launched, besides their tables
  // and beyond what the card holds for kernels already: the local memory the driver reserves
  // for every thread the card can hold. 0 when none or unknown.
  [[nodiscard]] virtual std::uint64_t local_memory(WindowCode window) const;
  // Bytes of the table buffer a preparation of `window` puts on the card: tuning::table_bytes
  // (the CUDA layout) unless the backend's layout differs; none for a window without a plan.
  [[nodiscard]] virtual std::optional<std::uint64_t> table_bytes(WindowCode window) const;
  // Starts, without waiting, whatever makes a later prepare_kyvhash(window) fast; none when
  // nothing needs or can be done. The caller polls the handle and may drop it at any time.
  [[nodiscard]] virtual std::optional<CompletionHandle> compile_kyvhash_ahead(WindowCode window);
  // True when every preparation compiles the kernel from source (slow).
  [[nodiscard]] virtual bool compiles_kernel_at_load() const;
  // The unit of work of a launch, which the worker makes its batch sizes a multiple of; at
  // least 1. Any count is still scanned exactly.
  [[nodiscard]] virtual std::uint32_t launch_granule(shared::Algo algo) const;
  // Queues one scan of start_nonce .. start_nonce + count - 1 and returns without waiting.
  // Refusals in this order: ZERO_LAUNCH, TOO_MANY_LAUNCHES, no_kernel_for(algo), the
  // backend's own not-prepared text, then a device failure naming its step. On success
  // in_flight() grew by one; on failure nothing was queued.
  [[nodiscard]] virtual std::expected<void, std::string> enqueue(const Launch& launch) = 0;
  // Waits for the oldest queued launch and removes it from the queue, whatever the outcome;
  // launches come back strictly in the order they were queued. NO_LAUNCH when none is queued.
  [[nodiscard]] virtual std::expected<Collected, std::string> collect() = 0;
  // Launches queued and not yet collected: 0, 1 or 2.
  [[nodiscard]] virtual std::size_t in_flight() const = 0;
  // Waits for the device to finish everything queued (errors ignored), forgets every queued
  // launch and clears each slot's cached header and target, so the next enqueue uploads them
  // again. Afterwards in_flight() is 0.
  virtual void abandon() = 0;
};

// The placeholder a worker holds while it reopens its card and after it gave up: holds nothing,
// supports nothing, every launch fails with DEVICE_CLOSED.
class Closed final : public MiningBackend {
 public:
  [[nodiscard]] std::string name() const override { return "closed"; }
  [[nodiscard]] bool has_kernel(shared::Algo /*algo*/) const override { return false; }
  [[nodiscard]] bool supports(shared::Algo /*algo*/) const override { return false; }
  [[nodiscard]] std::expected<void, std::string> enqueue(const Launch& launch) override;
  [[nodiscard]] std::expected<Collected, std::string> collect() override;
  [[nodiscard]] std::size_t in_flight() const override { return 0; }
  void abandon() override {}
};

}  // namespace backend
