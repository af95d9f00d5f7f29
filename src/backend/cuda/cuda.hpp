#pragma once
// The CUDA backend: owners of the driver's objects (the driver's table is backend/cuda_sys),
// the device list, and the `CudaBackend` record of one opened card with its
// two launch slots. The kernel loading, preparation and launches live in files of their own.
//
// Every operation makes the card's context current on the calling thread itself before its
// driver calls; nothing relies on a context left current by earlier work. A CudaBackend is
// owned and used by one GPU worker thread (backend/backend.hpp); the owners below keep a
// reference to their context, so they may be released on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/cuda/modules.hpp"
#include "backend/cuda_sys/cuda_sys.hpp"
#include "backend/device.hpp"
#include "backend/kyv.hpp"

namespace shared {
class Output;
}

namespace backend::cuda {

using namespace cuda_sys;  // NOLINT(google-build-using-namespace): the driver API's own names

// The oldest driver the kernels run on: CUDA 12.0 (driver R525).
inline constexpr int MIN_DRIVER_VERSION = 12000;

// --- owners -------------------------------------------------------------------------------

// A card's primary context, retained for the owner's lifetime and released when the last
// reference goes. Shared by every buffer, event and module made in it.
class Context {
 public:
  // Retains the primary context of `ordinal` and makes it current on the calling thread; the
  // driver error's text on failure.
  [[nodiscard]] static std::expected<std::shared_ptr<Context>, std::string> retain(const Cuda& cuda,
                                                                                   int ordinal);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Makes the context current on the calling thread when it is not.
  [[nodiscard]] std::expected<void, std::string> bind() const;

  [[nodiscard]] const Cuda& cuda() const noexcept { return *cuda_; }
  [[nodiscard]] CUcontext get() const noexcept { return ctx_; }
  [[nodiscard]] CUdevice device() const noexcept { return device_; }
  // Whether the card allocates stream-ordered (cuMemAllocAsync).
  [[nodiscard]] bool memory_pools() const noexcept { return memory_pools_; }

 private:
  Context(const Cuda* cuda, CUdevice device, CUcontext ctx, bool pools)
      : cuda_(cuda), device_(device), ctx_(ctx), memory_pools_(pools) {}

  const Cuda* cuda_;
  CUdevice device_;
  CUcontext ctx_;
  bool memory_pools_;
};

// The context's default stream; every copy, launch and event of a backend goes to it.
struct Stream {
  std::shared_ptr<Context> ctx;
  CUstream handle = nullptr;  // the default stream
};

// Device memory, zero-filled on the stream when made and freed on the stream (after the work
// that used it) when the owner goes.
class DeviceBuffer {
 public:
  [[nodiscard]] static std::expected<DeviceBuffer, std::string> zeroed(const Stream& stream,
                                                                       std::size_t bytes);
  DeviceBuffer() = default;
  DeviceBuffer(DeviceBuffer&& other) noexcept { *this = std::move(other); }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
  ~DeviceBuffer() { reset(); }
  void reset() noexcept;

  [[nodiscard]] CUdeviceptr get() const noexcept { return ptr_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  Stream stream_;
  CUdeviceptr ptr_ = 0;
  std::size_t size_ = 0;
};

// An event of a context; destroyed with its context current.
class Event {
 public:
  [[nodiscard]] static std::expected<Event, std::string> create(std::shared_ptr<Context> ctx,
                                                                unsigned flags);
  Event() = default;
  Event(Event&& other) noexcept { *this = std::move(other); }
  Event& operator=(Event&& other) noexcept;
  ~Event() { reset(); }
  void reset() noexcept;

  [[nodiscard]] CUevent get() const noexcept { return event_; }

 private:
  std::shared_ptr<Context> ctx_;
  CUevent event_ = nullptr;
};

// Page-locked, write-combined host memory of 32-bit words with a completion event of its own,
// which marks the end of the last copy into it; freed only once that copy has completed.
class PinnedWords {
 public:
  [[nodiscard]] static std::expected<PinnedWords, std::string> create(std::shared_ptr<Context> ctx,
                                                                      std::size_t words);
  PinnedWords() = default;
  PinnedWords(PinnedWords&& other) noexcept { *this = std::move(other); }
  PinnedWords& operator=(PinnedWords&& other) noexcept;
  ~PinnedWords() { reset(); }
  void reset() noexcept;

  [[nodiscard]] std::uint32_t* data() const noexcept { return words_; }
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] const Event& done() const noexcept { return done_; }

 private:
  std::shared_ptr<Context> ctx_;
  std::uint32_t* words_ = nullptr;
  std::size_t count_ = 0;
  Event done_;
};

// A loaded module, unloaded when the last reference goes.
class Module {
 public:
  Module(std::shared_ptr<Context> ctx, CUmodule module) : ctx_(std::move(ctx)), module_(module) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();
  [[nodiscard]] CUmodule get() const noexcept { return module_; }
  [[nodiscard]] const std::shared_ptr<Context>& context() const noexcept { return ctx_; }

 private:
  std::shared_ptr<Context> ctx_;
  CUmodule module_;
};

// A kernel function; keeps its module loaded.
struct Function {
  std::shared_ptr<Module> module;
  CUfunction handle = nullptr;
};

// --- device list --------------------------------------------------------------------------

// The cards the driver offers, as GpuDevice::Cuda in ordinal order, the first MAX_DEVICES
// ordinals at most. An ordinal whose context cannot be made is left out; a name that cannot be
// read or is empty is "CUDA device {}". Empty when the
// driver cannot be loaded or initialised or reports no card. Leaves no context retained and the
// calling thread's current context as it found it; never fails, prints nothing.
[[nodiscard]] std::vector<GpuDevice> list_devices();
[[nodiscard]] std::vector<GpuDevice> list_devices(const Cuda& cuda);

// --- the backend record -------------------------------------------------------------------

inline constexpr std::size_t HEADER_BYTES = 76;
inline constexpr std::size_t TARGET_BYTES = 32;
inline constexpr std::size_t HIT_WORDS = 1 + MAX_HITS;

// One launch slot. Released in the order: device buffers header, target, hits, the page-locked
// hits, then the events.
struct Slot {
  std::optional<std::array<std::uint64_t, 4>> target_cache;  // limbs target_dev holds
  DeviceBuffer header_dev;                                   // 76 bytes: the kernel's header76
  DeviceBuffer target_dev;  // 4 words: the target, least significant limb first
  DeviceBuffer hits_dev;    // 65 words: the hit counter and 64 nonces
  PinnedWords hits_host;    // where the hit list comes back
  Event start;              // default flags: keeps time
  Event end;                // blocking synchronisation: a waiting thread sleeps
  std::optional<std::array<std::uint8_t, 76>> header_cache;  // what header_dev holds

  Slot() = default;
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) noexcept = default;
  ~Slot() { release(); }
  void release() noexcept;

  // Builds a slot in the order header, target, hits, pinned hits (with its event), start, end:
  // "alloc {}: {}" with the failed resource's label and the driver error; what was made is
  // released.
  [[nodiscard]] static std::expected<Slot, std::string> create(const Stream& stream);
};

// The prepared KYVHash kernel of a window with its table buffer.
struct KyvKernel {
  Function scan;   // kyvhash_scan
  Function batch;  // kyvhash_batch
  DeviceBuffer tables;
  WindowCode window;
  std::uint32_t granule = 1;
  std::uint32_t nonces_per_thread = 1;  // tuning::shape: 16 for the signed-digit windows
};

// The local memory a card reserves for a kernel, once it is launched: its frame for every thread
// the card can hold, kept by the context for its life (the driver grows the reservation at the
// first launch that needs more, and never shrinks it).
struct LocalMemory {
  // What bytes() gives when the product passes 2^64 - 1 (the driver's figures may be anything):
  // a reservation that fits no card.
  static constexpr std::uint64_t PAST_LARGEST = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t frame = 0;    // bytes a thread: the largest frame of the entry points launched
  std::uint64_t threads = 0;  // resident threads a multiprocessor
  std::uint64_t multiprocessors = 0;
  [[nodiscard]] std::uint64_t bytes() const noexcept {
    std::uint64_t per_card = 0;
    if (__builtin_mul_overflow(frame, threads, &per_card) ||
        __builtin_mul_overflow(per_card, multiprocessors, &per_card)) {
      return PAST_LARGEST;
    }
    return per_card;
  }
};

class CudaBackend final : public MiningBackend, public kyv::KyvOps {
 public:
  // Opens the card (the steps and texts of opening a CUDA card): "CUDA context: {}",
  // "cuDriverGetVersion: {}", the driver-version refusal, a slot's "alloc {}: {}". Whatever was
  // made before a failure is released. Leaves the context current on the calling thread.
  // `output` (not null) takes the backend's report lines, also those of its compile threads.
  [[nodiscard]] static std::expected<std::unique_ptr<CudaBackend>, std::string> create(
      std::size_t ordinal, std::shared_ptr<shared::Output> output);
  [[nodiscard]] static std::expected<std::unique_ptr<CudaBackend>, std::string> create(
      const Cuda& cuda, std::size_t ordinal, std::shared_ptr<shared::Output> output);

  // Waits for the stream, then releases the slots, the kernel, the row builder and the context.
  ~CudaBackend() override;

  [[nodiscard]] std::string name() const override { return "CUDA: " + name_; }
  [[nodiscard]] bool has_kernel(shared::Algo algo) const override {
    return algo == shared::ALGO_KYVHASH;
  }
  [[nodiscard]] bool supports(shared::Algo algo) const override {
    return algo == shared::ALGO_KYVHASH && kernel_.has_value();
  }
  [[nodiscard]] std::optional<WindowCode> kyvhash_window() const override;
  [[nodiscard]] std::optional<Memory> memory() const override;
  [[nodiscard]] std::uint32_t multiprocessors() const override { return multiprocessors_; }
  // From the build's figures of the module the card will load (modules.hpp: expected_frame),
  // beyond the reservation the context holds already.
  [[nodiscard]] std::uint64_t local_memory(WindowCode window) const override;
  [[nodiscard]] std::uint32_t launch_granule(shared::Algo algo) const override;
  [[nodiscard]] std::size_t in_flight() const override { return in_flight_.size(); }
  // Starts thread "jit-{ordinal}" compiling the window's PTX in a context of its own
  // (compile_ahead.hpp); none when the card has machine code for the window, or when the thread
  // cannot start (the error line "[gpu] could not start the KYVHash compile thread: {}").
  [[nodiscard]] std::optional<CompletionHandle> compile_kyvhash_ahead(WindowCode window) override;

  [[nodiscard]] std::expected<std::chrono::nanoseconds, std::string> prepare_kyvhash(
      WindowCode window) override;
  [[nodiscard]] std::expected<void, std::string> enqueue(const Launch& launch) override;
  [[nodiscard]] std::expected<Collected, std::string> collect() override;
  void abandon() override;

  // The self-test's batch hash on the card: "KYVHash kernel not loaded" without a kernel, else
  // the digests or "htod headers: {}", "alloc digests: {}", "kyvhash_batch launch: {}",
  // "dtoh digests: {}", "synchronize: {}" with the driver error. Waits for the stream.
  [[nodiscard]] std::expected<std::vector<consensus::Hash>, std::string> kyv_batch(
      std::span<const consensus::Header> headers) override;

  // 10 x major + minor of the card's compute capability (0 for a failed query).
  [[nodiscard]] std::uint32_t compute_capability() const noexcept { return compute_capability_; }
  [[nodiscard]] std::size_t ordinal() const noexcept { return ordinal_; }

 private:
  friend std::expected<std::shared_ptr<Module>, std::string> load_module(
      CudaBackend& backend, std::string_view stem, std::string_view ptx,
      const std::optional<SassModule>& image);

  CudaBackend() = default;

  std::shared_ptr<shared::Output> output_;
  std::string name_;
  std::shared_ptr<Context> ctx_;
  Stream stream_;
  std::array<Slot, MAX_IN_FLIGHT> slots_;
  std::deque<std::size_t> in_flight_;  // slot indexes, oldest first
  std::size_t ordinal_ = 0;
  std::size_t next_slot_ = 0;
  std::optional<KyvKernel> kernel_;
  std::optional<Function> build_module_;  // kyvhash_build_row, kept once loaded
  std::uint32_t compute_capability_ = 0;
  std::uint32_t multiprocessors_ = 1;
  std::uint32_t threads_per_multiprocessor_ = 0;  // 0 when the driver does not say
  // The local memory the context reserved for the kernels that ran their self-test here.
  std::uint64_t local_held_ = 0;
  bool warned_no_sass_ = false;
};

}  // namespace backend::cuda
