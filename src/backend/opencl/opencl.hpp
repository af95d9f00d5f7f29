#pragma once
// The OpenCL backend: the runtime helpers every OpenCL call site uses, the device list, and the
// `OpenClBackend` record of one opened card with its two launch slots. All OpenCL calls go
// through the process-wide entry-point table (backend/cl_sys). The program building, the
// preparation and launches, and the batch hash live in files of their own, as CUDA's do.
//
// Threads: the helpers keep no state and may be called from any thread. An OpenClBackend is
// owned and used by one GPU worker thread (backend/backend.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/cl_sys/cl_sys.hpp"
#include "backend/device.hpp"
#include "backend/kyv.hpp"

namespace backend::opencl {

using namespace cl_sys;  // NOLINT(google-build-using-namespace): the OpenCL API's own names

// --- owners -------------------------------------------------------------------------------
// One class per runtime object, as the CUDA backend has one per driver object: move-only,
// `get()` gives the handle, `reset()` releases it through the table (a null handle is skipped,
// errors of the release are ignored), and the objects made here have a factory whose error
// names the failed call. An owner may also adopt a handle a call returned. They share their
// release through ClObject.

template <class Handle, auto Release>
class ClObject {
 public:
  ClObject() = default;
  ClObject(const Cl* cl, Handle handle) noexcept : cl_(cl), handle_(handle) {}
  ClObject(ClObject&& other) noexcept
      : cl_(other.cl_), handle_(std::exchange(other.handle_, nullptr)) {}
  ClObject& operator=(ClObject&& other) noexcept {
    if (this != &other) {
      reset();
      cl_ = other.cl_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ClObject(const ClObject&) = delete;
  ClObject& operator=(const ClObject&) = delete;
  ~ClObject() { reset(); }

  [[nodiscard]] Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_ != nullptr && cl_ != nullptr) {
      (void)(cl_->*Release)(handle_);
    }
    handle_ = nullptr;
  }

 private:
  const Cl* cl_ = nullptr;
  Handle handle_ = nullptr;
};

// A context of one device.
class Context : public ClObject<cl_context, &Cl::release_context> {
 public:
  using ClObject::ClObject;
  // "clCreateContext: {}" for a failed status, "clCreateContext returned null".
  [[nodiscard]] static std::expected<Context, std::string> create(const Cl& cl,
                                                                  cl_device_id device);
};

// A command queue of a context's device.
class Queue : public ClObject<cl_command_queue, &Cl::release_command_queue> {
 public:
  using ClObject::ClObject;
  // With CL_QUEUE_PROFILING_ENABLE when `profiling`: through clCreateCommandQueue where the
  // runtime exports it, else clCreateCommandQueueWithProperties. A failed status or a null queue
  // gives "clCreateCommandQueue: {}" (a non-null queue is released first).
  [[nodiscard]] static std::expected<Queue, std::string> create(const Cl& cl, cl_context context,
                                                                cl_device_id device,
                                                                bool profiling);
};

// A buffer of a context, without host pointer.
class Mem : public ClObject<cl_mem, &Cl::release_mem_object> {
 public:
  using ClObject::ClObject;
  // "clCreateBuffer({}): {}" with the label and the status, or "clCreateBuffer({}) returned
  // null"; the loader's text without the table.
  [[nodiscard]] static std::expected<Mem, std::string> create(cl_context context,
                                                              cl_mem_flags flags, std::size_t size,
                                                              std::string_view label);
};

// A program; the KYVHash one is built by build_program (backend/opencl/loading.hpp).
class Program : public ClObject<cl_program, &Cl::release_program> {
 public:
  using ClObject::ClObject;
};

// A kernel of a built program.
class Kernel : public ClObject<cl_kernel, &Cl::release_kernel> {
 public:
  using ClObject::ClObject;
  // The kernel `name`: "clCreateKernel {}: {}" with the name and the status.
  [[nodiscard]] static std::expected<Kernel, std::string> create(const Cl& cl, cl_program program,
                                                                 std::string_view name);
};

// An event a queued command returned.
class Event : public ClObject<cl_event, &Cl::release_event> {
 public:
  using ClObject::ClObject;
};

// --- calls --------------------------------------------------------------------------------

// One runtime call that returns a status: "{step}: {}" names the call that failed, with the
// status's name (check's text).
template <class... Params>
[[nodiscard]] std::expected<void, std::string> call(std::string_view step,
                                                    cl_int (*entry)(Params...),
                                                    std::type_identity_t<Params>... args) {
  return check(step, entry(args...));
}

// What a creator returned with its status, owned: "{step}: {}" with the status's name when the
// call failed or returned null (a non-null handle is released first).
template <class Owner, class Handle>
[[nodiscard]] std::expected<Owner, std::string> created(const Cl& cl, std::string_view step,
                                                        Handle handle, cl_int status) {
  Owner owned(&cl, handle);
  if (status != CL_SUCCESS || !owned) {
    return std::unexpected(std::string(step) + ": " + err_str(status));
  }
  return owned;
}

// --- helpers ------------------------------------------------------------------------------
// The forms taking a `Cl` are for callers holding a table (and for tests of scripted
// runtimes); the others get the process-wide table, degrading as each says when it is missing.

// The platforms in the runtime's order, at most MAX_DEVICES; empty without the table, on a
// failed query or when the runtime reports none.
[[nodiscard]] std::vector<cl_platform_id> platforms();
[[nodiscard]] std::vector<cl_platform_id> platforms(const Cl& cl);

// The platform's GPU-type devices (CL_DEVICE_TYPE_GPU only) in the runtime's order, at most
// MAX_DEVICES; empty on any failure.
[[nodiscard]] std::vector<cl_device_id> devices_of(cl_platform_id platform);
[[nodiscard]] std::vector<cl_device_id> devices_of(const Cl& cl, cl_platform_id platform);

// A device's text property (CL_DEVICE_NAME, CL_DEVICE_VENDOR) as device_text gives it. Errors:
// the runtime's load error, "clGetDeviceInfo: {}" for a failed query, "clGetDeviceInfo: no
// text" when the runtime reports size 0 or nothing is left of the text, "clGetDeviceInfo: text
// of N bytes, more than 4096" when it reports more than MAX_DEVICE_TEXT.
inline constexpr std::size_t MAX_DEVICE_TEXT = 4096;
[[nodiscard]] std::expected<std::string, std::string> device_string(cl_device_id device,
                                                                    cl_device_info param);
[[nodiscard]] std::expected<std::string, std::string> device_string(const Cl& cl,
                                                                    cl_device_id device,
                                                                    cl_device_info param);

// The bytes up to the first NUL, invalid UTF-8 replaced by U+FFFD, white space trimmed at both
// ends; empty when nothing is left.
[[nodiscard]] std::string device_text(std::string_view bytes);

// A non-blocking write of `bytes` to the buffer's start: "write {}: {}" with the label. The bytes
// must stay unchanged until the queue has passed the write.
[[nodiscard]] std::expected<void, std::string> write_async(cl_command_queue queue, cl_mem buffer,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::string_view label);

// One kernel argument: a memory object (8 bytes) or a 32-bit unsigned value (4 bytes).
struct ClArg {
  enum class Kind { buffer, u32 };
  Kind kind = Kind::u32;
  cl_mem buffer = nullptr;
  std::uint32_t value = 0;

  [[nodiscard]] static ClArg of_buffer(cl_mem mem) { return {Kind::buffer, mem, 0}; }
  [[nodiscard]] static ClArg of_u32(std::uint32_t v) { return {Kind::u32, nullptr, v}; }
};

// Sets the arguments in order from index 0; the first failure gives "set arg {}: {}" with its
// index and sets no later argument.
[[nodiscard]] std::expected<void, std::string> set_args(cl_kernel kernel,
                                                        std::span<const ClArg> args);

// The global size of a launch: `count` rounded up to a whole multiple of `local` (at least 1).
[[nodiscard]] std::size_t global_size(std::uint32_t count, std::size_t local) noexcept;

// Queues the kernel over global_size(count, local) work items in one dimension, keeping its
// event in `*event` when given: "clEnqueueNDRangeKernel: {}" on failure.
[[nodiscard]] std::expected<void, std::string> launch(cl_command_queue queue, cl_kernel kernel,
                                                      std::uint32_t count, std::size_t local,
                                                      cl_event* event);

// --- device list --------------------------------------------------------------------------

// Every GPU of every platform as GpuDevice::OpenCl, platforms and devices in the runtime's
// order, with their positions; the name falls back to "OpenCL device {}.{}", the vendor to
// empty. Empty without the table. Never fails, prints nothing.
[[nodiscard]] std::vector<GpuDevice> list_devices();
[[nodiscard]] std::vector<GpuDevice> list_devices(const Cl& cl);

// --- the backend record -------------------------------------------------------------------

// A slot's host memory that its asynchronous copies read from and write into; an allocation of
// its own, so its address stays put while the runtime uses it. 372 bytes of fields, zero-filled,
// 8-byte aligned.
struct alignas(8) ClStaging {
  std::array<std::uint8_t, 32> target_bytes{};  // the target in the kernel's order, as sent
  std::array<std::uint8_t, 76> header_bytes{};  // the header prefix, as sent
  std::uint32_t zero = 0;                       // source of the hit-counter reset
  std::uint32_t hit_count = 0;                  // read back together with hit_nonces
  std::array<std::uint32_t, MAX_HITS> hit_nonces{};
};
static_assert(offsetof(ClStaging, hit_nonces) + sizeof(ClStaging::hit_nonces) == 372 &&
              offsetof(ClStaging, hit_count) + 4 == offsetof(ClStaging, hit_nonces));

inline constexpr std::size_t HEADER_BYTES = 76;
inline constexpr std::size_t TARGET_BYTES = 32;
inline constexpr std::size_t HITS_BYTES = 4 + 4 * MAX_HITS;

// One launch slot. Released in the order: events, buffers header, target, hits, staging.
struct ClSlot {
  Mem header_buf;  // 76 bytes, CL_MEM_READ_ONLY
  Mem target_buf;  // 32 bytes, CL_MEM_READ_ONLY
  Mem hits_buf;    // 260 bytes, CL_MEM_READ_WRITE: the hit counter and 64 nonces
  std::unique_ptr<ClStaging> host;
  Event kernel_event;  // set by a launch until it is collected or abandoned
  Event read_event;
  std::optional<std::array<std::uint8_t, 76>> header_sent;  // what header_buf holds
  std::optional<std::array<std::uint8_t, 32>> target_sent;  // what target_buf holds

  ClSlot() = default;
  ClSlot(ClSlot&&) noexcept = default;
  ClSlot& operator=(ClSlot&&) noexcept = default;
  ~ClSlot() { release(); }
  void release() noexcept;
};

// The built program of a window. Members are destroyed in reverse order, so the release order
// is: the table buffer, the batch kernel, the scan kernel, the program.
struct KyvProgram {
  Program program;
  Kernel scan;   // kyvhash_scan
  Kernel batch;  // kyvhash_batch
  Mem tables;    // the GPU table buffer, read-only for kernels
  // The local size of each kernel's launches, 1 to 64, a power of two: each kernel has a limit
  // of its own, and the batch kernel's may be the smaller.
  static constexpr std::size_t DEFAULT_LOCAL = 64;
  std::size_t scan_local = DEFAULT_LOCAL;
  std::size_t batch_local = DEFAULT_LOCAL;
  WindowCode window;
};

// The local size for a kernel whose CL_KERNEL_WORK_GROUP_SIZE is `work_group_size`: 1 below 2,
// else the largest power of two not above min(size, 64); 64 when the query failed (none).
[[nodiscard]] std::size_t local_size_for(std::optional<std::size_t> work_group_size) noexcept;

class OpenClBackend final : public MiningBackend, public kyv::KyvOps {
 public:
  // Opens the GPU at these positions: platforms() and devices_of() are asked again. Errors: the
  // loader's text; "OpenCL platform {} not found"; "OpenCL device {}.{} not found";
  // "clCreateContext: {}" or "clCreateContext returned null"; the queue's text (a profiling
  // queue first, then one without); a slot buffer's "clCreateBuffer({}) ..." text. Whatever was
  // made before a failure is released. Prints nothing.
  [[nodiscard]] static std::expected<std::unique_ptr<OpenClBackend>, std::string> open(
      std::size_t platform, std::size_t device);

  // clFinish on the queue, then the slots in order, the program, the queue and the context.
  ~OpenClBackend() override;

  [[nodiscard]] std::string name() const override { return "OpenCL: " + name_; }
  [[nodiscard]] bool has_kernel(shared::Algo algo) const override {
    return algo == shared::ALGO_KYVHASH;
  }
  [[nodiscard]] bool supports(shared::Algo algo) const override {
    return algo == shared::ALGO_KYVHASH && program_.has_value();
  }
  [[nodiscard]] std::optional<WindowCode> kyvhash_window() const override;
  [[nodiscard]] bool compiles_kernel_at_load() const override { return true; }
  // The host-built buffer: 8-bit rows in the 256-bit power table.
  [[nodiscard]] std::optional<std::uint64_t> table_bytes(WindowCode window) const override;
  [[nodiscard]] std::size_t in_flight() const override { return pending_.size(); }

  [[nodiscard]] std::expected<std::chrono::nanoseconds, std::string> prepare_kyvhash(
      WindowCode window) override;
  [[nodiscard]] std::expected<void, std::string> enqueue(const Launch& launch) override;
  [[nodiscard]] std::expected<Collected, std::string> collect() override;
  void abandon() override;

  // The self-test's batch hash on the card: "KYVHash program not built" without a program,
  // else the digests or the failed step's text. Blocks until the card has answered.
  [[nodiscard]] std::expected<std::vector<consensus::Hash>, std::string> kyv_batch(
      std::span<const consensus::Header> headers) override;

  // The prepared program, for tests that look at its local sizes; none without one.
  [[nodiscard]] const std::optional<KyvProgram>& kyv_program() const noexcept { return program_; }

  // A blocking write of `bytes` to the buffer's start on this backend's queue: complete when it
  // returns; "write {}: {}" with the label.
  [[nodiscard]] std::expected<void, std::string> write_blocking(cl_mem buffer,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::string_view label);

  // Whether the queue was made with event profiling (the runtime may refuse it).
  [[nodiscard]] bool profiling() const noexcept { return profiling_; }

 private:
  OpenClBackend() = default;
  // The entry-point table for work on the built program: "KYVHash program not built" without
  // one, the loader's text without the table.
  [[nodiscard]] std::expected<const Cl*, std::string> built_table() const;
  // enqueue's steps after the shared checks, for the slot `enqueue` picked.
  [[nodiscard]] std::expected<void, std::string> queue_launch(ClSlot& slot, const Launch& launch);

  const Cl* cl_ = nullptr;
  std::string name_;
  cl_device_id device_ = nullptr;
  Context context_;
  Queue queue_;
  bool profiling_ = false;
  std::array<ClSlot, MAX_IN_FLIGHT> slots_;
  std::optional<KyvProgram> program_;
  std::deque<std::size_t> pending_;  // slot indexes of launches queued, oldest first
  std::size_t next_slot_ = 0;
};

}  // namespace backend::opencl
