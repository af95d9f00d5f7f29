// The owners of the CUDA driver's objects, the device list, and opening and releasing a
// CudaBackend.
#include "backend/cuda/cuda.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text/utf8.hpp"

namespace backend::cuda {

namespace {

// The driver's name of the card, or "CUDA device {}" with the ordinal when it gives none.
std::string device_name(const Cuda& cuda, CUdevice device, std::size_t ordinal) {
  std::array<char, 128> name{};
  if (cuda.device_get_name(name.data(), static_cast<int>(name.size()), device) == CUDA_SUCCESS) {
    const std::string_view raw(name.data(), name.size());
    std::string shown = text::valid_utf8(raw.substr(0, raw.find('\0')));
    if (!shown.empty()) {
      return shown;
    }
  }
  return "CUDA device " + std::to_string(ordinal);
}

// "alloc {}: {}" for a slot resource.
std::unexpected<std::string> alloc_error(std::string_view label, std::string_view error) {
  return std::unexpected("alloc " + std::string(label) + ": " + std::string(error));
}

}  // namespace

// --- owners -------------------------------------------------------------------------------

std::expected<std::shared_ptr<Context>, std::string> Context::retain(const Cuda& cuda,
                                                                     int ordinal) {
  CUdevice device = 0;
  if (const CUresult rc = cuda.device_get(&device, ordinal); rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(cuda, rc));
  }
  CUcontext ctx = nullptr;
  if (const CUresult rc = cuda.device_primary_ctx_retain(&ctx, device); rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(cuda, rc));
  }
  std::shared_ptr<Context> owned(new Context(&cuda, device, ctx, false));
  int pools = 0;
  if (const CUresult rc =
          cuda.device_get_attribute(&pools, ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device);
      rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(cuda, rc));
  }
  owned->memory_pools_ = pools != 0;
  if (const CUresult rc = cuda.ctx_set_current(ctx); rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(cuda, rc));
  }
  return owned;
}

Context::~Context() {
  (void)cuda_->device_primary_ctx_release(device_);
}

std::expected<void, std::string> Context::bind() const {
  CUcontext current = nullptr;
  if (cuda_->ctx_get_current(&current) == CUDA_SUCCESS && current == ctx_) {
    return {};
  }
  if (const CUresult rc = cuda_->ctx_set_current(ctx_); rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(*cuda_, rc));
  }
  return {};
}

std::expected<DeviceBuffer, std::string> DeviceBuffer::zeroed(const Stream& stream,
                                                              std::size_t bytes) {
  const Cuda& cuda = stream.ctx->cuda();
  if (auto bound = stream.ctx->bind(); !bound) {
    return std::unexpected(bound.error());
  }
  DeviceBuffer buffer;
  const CUresult rc = stream.ctx->memory_pools()
                          ? cuda.mem_alloc_async(&buffer.ptr_, bytes, stream.handle)
                          : cuda.mem_alloc(&buffer.ptr_, bytes);
  if (rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(cuda, rc));
  }
  buffer.stream_ = stream;
  buffer.size_ = bytes;
  if (const CUresult set = cuda.memset_d8_async(buffer.ptr_, 0, bytes, stream.handle);
      set != CUDA_SUCCESS) {
    return std::unexpected(driver_error(cuda, set));
  }
  return buffer;
}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    stream_ = std::move(other.stream_);
    ptr_ = std::exchange(other.ptr_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void DeviceBuffer::reset() noexcept {
  if (ptr_ != 0 && stream_.ctx) {
    const Cuda& cuda = stream_.ctx->cuda();
    (void)stream_.ctx->bind();
    (void)(stream_.ctx->memory_pools() ? cuda.mem_free_async(ptr_, stream_.handle)
                                       : cuda.mem_free(ptr_));
  }
  ptr_ = 0;
  size_ = 0;
  stream_ = {};
}

std::expected<Event, std::string> Event::create(std::shared_ptr<Context> ctx, unsigned flags) {
  if (auto bound = ctx->bind(); !bound) {
    return std::unexpected(bound.error());
  }
  Event event;
  if (const CUresult rc = ctx->cuda().event_create(&event.event_, flags); rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(ctx->cuda(), rc));
  }
  event.ctx_ = std::move(ctx);
  return event;
}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    event_ = std::exchange(other.event_, nullptr);
  }
  return *this;
}

void Event::reset() noexcept {
  if (event_ != nullptr && ctx_) {
    (void)ctx_->bind();
    (void)ctx_->cuda().event_destroy(event_);
  }
  event_ = nullptr;
  ctx_.reset();  // after the event: its context outlives it
}

std::expected<PinnedWords, std::string> PinnedWords::create(std::shared_ptr<Context> ctx,
                                                            std::size_t words) {
  if (auto bound = ctx->bind(); !bound) {
    return std::unexpected(bound.error());
  }
  PinnedWords pinned;
  void* memory = nullptr;
  if (const CUresult rc = ctx->cuda().mem_host_alloc(&memory, words * sizeof(std::uint32_t),
                                                     MEMHOSTALLOC_WRITECOMBINED);
      rc != CUDA_SUCCESS) {
    return std::unexpected(driver_error(ctx->cuda(), rc));
  }
  pinned.ctx_ = ctx;
  pinned.words_ = static_cast<std::uint32_t*>(memory);
  pinned.count_ = words;
  auto done = Event::create(std::move(ctx), EVENT_BLOCKING_SYNC);
  if (!done) {
    return std::unexpected(done.error());
  }
  pinned.done_ = std::move(*done);
  return pinned;
}

PinnedWords& PinnedWords::operator=(PinnedWords&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    words_ = std::exchange(other.words_, nullptr);
    count_ = std::exchange(other.count_, 0);
    done_ = std::move(other.done_);
  }
  return *this;
}

void PinnedWords::reset() noexcept {
  if (words_ != nullptr && ctx_) {
    (void)ctx_->bind();
    if (done_.get() != nullptr) {
      (void)ctx_->cuda().event_synchronize(done_.get());  // the last copy into it is over
    }
    (void)ctx_->cuda().mem_free_host(words_);
  }
  done_.reset();
  words_ = nullptr;
  count_ = 0;
  ctx_.reset();
}

Module::~Module() {
  if (module_ != nullptr && ctx_) {
    (void)ctx_->bind();
    (void)ctx_->cuda().module_unload(module_);
  }
}

// --- device list --------------------------------------------------------------------------

std::vector<GpuDevice> list_devices(const Cuda& cuda) {
  if (cuda.init(0) != CUDA_SUCCESS) {
    return {};
  }
  int count = 0;
  if (cuda.device_get_count(&count) != CUDA_SUCCESS || count <= 0) {
    return {};
  }
  count = std::min(count, static_cast<int>(MAX_DEVICES));
  CUcontext previous = nullptr;
  const bool had_previous = cuda.ctx_get_current(&previous) == CUDA_SUCCESS;
  std::vector<GpuDevice> out;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    const auto ctx = Context::retain(cuda, ordinal);
    if (!ctx) {
      continue;
    }
    out.emplace_back(GpuDevice::Cuda{device_name(cuda, (*ctx)->device(), ordinal),
                                     static_cast<std::size_t>(ordinal)});
  }
  if (had_previous) {
    (void)cuda.ctx_set_current(previous);
  }
  return out;
}

std::vector<GpuDevice> list_devices() {
  const auto cuda = table();
  return cuda ? list_devices(**cuda) : std::vector<GpuDevice>{};
}

// --- the backend record -------------------------------------------------------------------

void Slot::release() noexcept {
  header_dev.reset();
  target_dev.reset();
  hits_dev.reset();
  hits_host.reset();
  start.reset();
  end.reset();
}

std::expected<Slot, std::string> Slot::create(const Stream& stream) {
  Slot slot;
  struct Buffer {
    DeviceBuffer Slot::* field;
    std::size_t bytes;
    const char* label;
  };
  constexpr Buffer BUFFERS[] = {{&Slot::header_dev, HEADER_BYTES, "header"},
                                {&Slot::target_dev, TARGET_BYTES, "target"},
                                {&Slot::hits_dev, HIT_WORDS * 4, "hits"}};
  for (const auto& b : BUFFERS) {
    auto buffer = DeviceBuffer::zeroed(stream, b.bytes);
    if (!buffer) {
      return alloc_error(b.label, buffer.error());
    }
    slot.*b.field = std::move(*buffer);
  }
  auto pinned = PinnedWords::create(stream.ctx, HIT_WORDS);
  if (!pinned) {
    return alloc_error("pinned hits", pinned.error());
  }
  slot.hits_host = std::move(*pinned);
  auto start = Event::create(stream.ctx, EVENT_DEFAULT);
  if (!start) {
    return alloc_error("event", start.error());
  }
  slot.start = std::move(*start);
  auto end = Event::create(stream.ctx, EVENT_BLOCKING_SYNC);
  if (!end) {
    return alloc_error("event", end.error());
  }
  slot.end = std::move(*end);
  return slot;
}

std::expected<std::unique_ptr<CudaBackend>, std::string> CudaBackend::create(
    std::size_t ordinal, std::shared_ptr<shared::Output> output) {
  const auto cuda = table();
  if (!cuda) {
    return std::unexpected("CUDA context: " + cuda.error());
  }
  return create(**cuda, ordinal, std::move(output));
}

std::expected<std::unique_ptr<CudaBackend>, std::string> CudaBackend::create(
    const Cuda& cuda, std::size_t ordinal, std::shared_ptr<shared::Output> output) {
  if (const CUresult rc = cuda.init(0); rc != CUDA_SUCCESS) {
    return std::unexpected("CUDA context: " + driver_error(cuda, rc));
  }
  auto ctx = Context::retain(cuda, static_cast<int>(ordinal));
  if (!ctx) {
    return std::unexpected("CUDA context: " + ctx.error());
  }
  int version = 0;
  if (const CUresult rc = cuda.driver_get_version(&version); rc != CUDA_SUCCESS) {
    return std::unexpected("cuDriverGetVersion: " + driver_error(cuda, rc));
  }
  if (version < MIN_DRIVER_VERSION) {
    return std::unexpected(
        "the NVIDIA driver supports CUDA " + std::to_string(version / 1000) + "." +
        std::to_string((version % 1000) / 10) +
        ", and the kernel needs 12.0 (driver R525) or newer - update the driver");
  }
  std::unique_ptr<CudaBackend> b(new CudaBackend());
  b->output_ = std::move(output);
  b->ordinal_ = ordinal;
  b->ctx_ = *ctx;
  b->name_ = device_name(cuda, b->ctx_->device(), ordinal);
  b->stream_ = Stream{b->ctx_, nullptr};
  for (auto& slot : b->slots_) {
    auto made = Slot::create(b->stream_);
    if (!made) {
      return std::unexpected(made.error());
    }
    slot = std::move(*made);
  }
  const auto attribute = [&](int which) -> std::optional<int> {
    int value = 0;
    if (cuda.device_get_attribute(&value, which, b->ctx_->device()) != CUDA_SUCCESS) {
      return std::nullopt;
    }
    return value;
  };
  const int major = attribute(ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR).value_or(0);
  const int minor = attribute(ATTRIBUTE_COMPUTE_CAPABILITY_MINOR).value_or(0);
  // Computed wide: an absurd answer must not overflow; below 0 reads as 0.
  b->compute_capability_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      10 * std::int64_t{major} + minor, 0, std::numeric_limits<std::uint32_t>::max()));
  b->multiprocessors_ = static_cast<std::uint32_t>(
      std::max(1, attribute(ATTRIBUTE_MULTIPROCESSOR_COUNT).value_or(1)));
  b->threads_per_multiprocessor_ = static_cast<std::uint32_t>(
      std::max(0, attribute(ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR).value_or(0)));
  return b;
}

CudaBackend::~CudaBackend() {
  if (ctx_ && ctx_->bind()) {
    (void)ctx_->cuda().stream_synchronize(stream_.handle);
  }
  for (auto& slot : slots_) {
    slot.release();
  }
  in_flight_.clear();
  if (kernel_) {
    // The kernel functions (and so the module) go before the table buffer.
    kernel_->scan = {};
    kernel_->batch = {};
  }
  kernel_.reset();
  build_module_.reset();
  stream_ = {};
  ctx_.reset();
}

std::optional<WindowCode> CudaBackend::kyvhash_window() const {
  if (!kernel_) {
    return std::nullopt;
  }
  return kernel_->window;
}

std::optional<Memory> CudaBackend::memory() const {
  if (!ctx_->bind()) {
    return std::nullopt;
  }
  std::size_t free = 0;
  std::size_t total = 0;
  if (ctx_->cuda().mem_get_info(&free, &total) != CUDA_SUCCESS) {
    return std::nullopt;
  }
  return Memory{free, total};
}

std::uint32_t CudaBackend::launch_granule(shared::Algo algo) const {
  return algo == shared::ALGO_KYVHASH && kernel_ ? std::max<std::uint32_t>(1, kernel_->granule) : 1;
}

}  // namespace backend::cuda
