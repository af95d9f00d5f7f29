// The KYVHash side of OpenClBackend: the program built for a window with the host tables
// uploaded and the self-test run, the batch hash of the self-test, and the launches through the
// two slots.
#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "backend/kernels/kyvhash_source.hpp"
#include "backend/kyv.hpp"
#include "backend/opencl/opencl.hpp"

namespace backend::opencl {

namespace {

constexpr std::string_view NOT_BUILT = "KYVHash program not built";
constexpr std::size_t BATCH_HEADER_BYTES = 80;
constexpr std::size_t DIGEST_BYTES = 32;

// CL_KERNEL_WORK_GROUP_SIZE of one kernel on the device; nothing when the query fails.
std::optional<std::size_t> work_group_size(const Cl& cl, cl_kernel kernel, cl_device_id device) {
  std::size_t size = 0;
  if (cl.get_kernel_work_group_info(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof size, &size,
                                    nullptr) != CL_SUCCESS) {
    return std::nullopt;
  }
  return size;
}

// The build log for a failed build's message, or why it could not be had.
std::expected<std::string, std::string> build_log(const Cl& cl, cl_program program,
                                                  cl_device_id device) {
  std::size_t size = 0;
  if (auto asked = call("query size", cl.get_program_build_info, program, device,
                        CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
      !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  if (size == 0) {
    return {};
  }
  std::string bytes(size, '\0');
  if (auto read = call("query value", cl.get_program_build_info, program, device,
                       CL_PROGRAM_BUILD_LOG, size, bytes.data(), nullptr);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return device_text(bytes);
}

std::expected<Kernel, std::string> create_kernel(const Cl& cl, cl_program program,
                                                 std::string_view name) {
  cl_int status = CL_SUCCESS;
  const std::string text = cstr(name);
  cl_kernel kernel = cl.create_kernel(program, text.c_str(), &status);
  return created<Kernel>(cl, "clCreateKernel " + std::string(name), kernel, status);
}

// Only uniform windows of 2 to 20 bits have an OpenCL program; the refusal names the code as
// stored.
std::expected<void, std::string> check_window(WindowCode window) {
  if (window.signed_digits() || window.bits() < 2 || window.bits() > 20) {
    return std::unexpected("window " + std::to_string(window.code()) + " is for CUDA cards only");
  }
  return {};
}

// The KYVHash program for the window, built for the device. A failed build names its status
// and brings the build log on lines of its own; the note that there is none stays on the first
// line.
std::expected<Program, std::string> build_program(const Cl& cl, cl_context context,
                                                  cl_device_id device, WindowCode window) {
  const std::string source = cstr(kernels::kyvhash_source());
  const char* text = source.c_str();
  const std::size_t length = source.size();
  cl_int status = CL_SUCCESS;
  cl_program made = cl.create_program_with_source(context, 1, &text, &length, &status);
  auto program = created<Program>(cl, "clCreateProgramWithSource (KYVHash)", made, status);
  if (!program) {
    return program;
  }
  const std::string options = cstr("-DKYV_WINDOW=" + std::to_string(window.bits()));
  status = cl.build_program(program->get(), 1, &device, options.c_str(), nullptr, nullptr);
  if (status != CL_SUCCESS) {
    const auto log = build_log(cl, program->get(), device);
    return std::unexpected("building kyvhash.cl (window " + tuning::name(window) +
                           ") failed: " + err_str(status) +
                           (log ? "\n" + *log : " (build log unavailable: " + log.error() + ")"));
  }
  return program;
}

// The built program's two kernels, each with the local size of its own launches: a runtime may
// allow the batch kernel a smaller group.
std::expected<void, std::string> create_kernels(const Cl& cl, cl_device_id device,
                                                KyvProgram& built) {
  auto scan = create_kernel(cl, built.program.get(), "kyvhash_scan");
  if (!scan) {
    return std::unexpected(std::move(scan.error()));
  }
  built.scan = std::move(*scan);
  auto batch = create_kernel(cl, built.program.get(), "kyvhash_batch");
  if (!batch) {
    return std::unexpected(std::move(batch.error()));
  }
  built.batch = std::move(*batch);
  built.scan_local = local_size_for(work_group_size(cl, built.scan.get(), device));
  built.batch_local = local_size_for(work_group_size(cl, built.batch.get(), device));
  return {};
}

// The window's host tables in a read-only buffer of the backend's context, written before it
// returns; the host copy is gone again once the card holds them.
std::expected<Mem, std::string> upload_tables(OpenClBackend& backend, cl_context context,
                                              WindowCode window) {
  auto host = kyv::host_tables(window.bits());
  if (!host) {
    return std::unexpected(std::move(host.error()));
  }
  const std::size_t bytes = (*host)->size() * sizeof(std::uint64_t);
  auto tables = create_buffer(context, CL_MEM_READ_ONLY, bytes, "tables");
  if (!tables) {
    return tables;
  }
  const std::span<const std::uint8_t> words(reinterpret_cast<const std::uint8_t*>((*host)->data()),
                                            bytes);
  if (auto written = backend.write_blocking(tables->get(), words, "tables"); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return tables;
}

// The entry-point table for work on the built program: NOT_BUILT without one, the loader's
// text without the table.
std::expected<const Cl*, std::string> built_table(bool built) {
  if (!built) {
    return std::unexpected(std::string(NOT_BUILT));
  }
  return table();
}

// Queues `bytes` into `buffer` from the slot's staging copy unless `sent` says the buffer holds
// them already; `sent` names the bytes only once the write is queued.
template <std::size_t N>
std::expected<void, std::string> send_changed(cl_command_queue queue, cl_mem buffer,
                                              const std::array<std::uint8_t, N>& bytes,
                                              std::array<std::uint8_t, N>& staging,
                                              std::optional<std::array<std::uint8_t, N>>& sent,
                                              std::string_view label) {
  if (sent == bytes) {
    return {};
  }
  sent.reset();
  staging = bytes;
  if (auto written = write_async(queue, buffer, staging, label); !written) {
    return written;
  }
  sent = bytes;
  return {};
}

}  // namespace

std::size_t local_size_for(std::optional<std::size_t> work_group_size) noexcept {
  if (!work_group_size) {
    return KyvProgram::DEFAULT_LOCAL;
  }
  if (*work_group_size < 2) {
    return 1;
  }
  return std::bit_floor(std::min(*work_group_size, KyvProgram::DEFAULT_LOCAL));
}

std::expected<std::chrono::nanoseconds, std::string> OpenClBackend::prepare_kyvhash(
    WindowCode window) {
  const auto start = std::chrono::steady_clock::now();
  abandon();
  program_.reset();
  if (auto usable = check_window(window); !usable) {
    return std::unexpected(std::move(usable.error()));
  }
  const auto table_or = table();
  if (!table_or) {
    return std::unexpected(table_or.error());
  }
  const Cl& cl = **table_or;

  KyvProgram built;
  built.window = window;
  auto program = build_program(cl, context_.get(), device_, window);
  if (!program) {
    return std::unexpected(std::move(program.error()));
  }
  built.program = std::move(*program);
  if (auto kernels = create_kernels(cl, device_, built); !kernels) {
    return std::unexpected(std::move(kernels.error()));
  }
  auto tables = upload_tables(*this, context_.get(), window);
  if (!tables) {
    return std::unexpected(std::move(tables.error()));
  }
  built.tables = std::move(*tables);

  program_.emplace(std::move(built));
  if (auto tested = kyv::self_test(*this, *this); !tested) {
    program_.reset();
    return std::unexpected("self-test failed: " + tested.error());
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start);
}

std::expected<std::vector<consensus::Hash>, std::string> OpenClBackend::kyv_batch(
    std::span<const consensus::Header> headers) {
  const auto table_or = built_table(program_.has_value());
  if (!table_or) {
    return std::unexpected(table_or.error());
  }
  const Cl& cl = **table_or;
  if (headers.empty()) {
    return std::vector<consensus::Hash>{};
  }
  if (headers.size() > 0xFFFFFFFFu / BATCH_HEADER_BYTES) {
    return std::unexpected("a batch of " + std::to_string(headers.size()) +
                           " headers is too large");
  }
  const auto n = static_cast<std::uint32_t>(headers.size());
  auto in = create_buffer(context_.get(), CL_MEM_READ_ONLY, n * BATCH_HEADER_BYTES, "headers");
  if (!in) {
    return std::unexpected(std::move(in.error()));
  }
  auto out = create_buffer(context_.get(), CL_MEM_READ_WRITE, n * DIGEST_BYTES, "digests");
  if (!out) {
    return std::unexpected(std::move(out.error()));
  }
  const std::span<const std::uint8_t> bytes(headers.front().data(), n * BATCH_HEADER_BYTES);
  if (auto written = write_blocking(in->get(), bytes, "headers"); !written) {
    return std::unexpected(std::move(written.error()));
  }
  const ClArg args[] = {ClArg::of_buffer(program_->tables.get()), ClArg::of_buffer(in->get()),
                        ClArg::of_u32(n), ClArg::of_buffer(out->get())};
  if (auto set = set_args(program_->batch.get(), args); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto queued = launch(queue_.get(), program_->batch.get(), n, program_->batch_local, nullptr);
      !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  std::vector<consensus::Hash> digests(n);
  if (auto read = call("read digests", cl.enqueue_read_buffer, queue_.get(), out->get(), CL_TRUE, 0,
                       n * DIGEST_BYTES, digests.data(), 0, nullptr, nullptr);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto done = call("clFinish", cl.finish, queue_.get()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return digests;
}

std::expected<void, std::string> OpenClBackend::enqueue(const Launch& launch) {
  auto queued = check_launch(launch, pending_.size());
  // Past the count and depth checks the slot is picked: every refusal from there on, the
  // algorithm's included, makes it forget what its buffers hold.
  if (launch.count == 0 || pending_.size() >= MAX_IN_FLIGHT) {
    return queued;
  }
  ClSlot& slot = slots_[next_slot_];
  if (queued) {
    queued = queue_launch(slot, launch);
  }
  if (!queued) {
    // The next launch on this slot sends everything again.
    slot.kernel_event.reset();
    slot.read_event.reset();
    slot.header_sent.reset();
    slot.target_sent.reset();
    return queued;
  }
  pending_.push_back(next_slot_);
  next_slot_ = 1 - next_slot_;
  return {};
}

std::expected<void, std::string> OpenClBackend::queue_launch(ClSlot& slot, const Launch& launch) {
  const auto table_or = built_table(program_.has_value());
  if (!table_or) {
    return std::unexpected(table_or.error());
  }
  const Cl& cl = **table_or;
  ClStaging& host = *slot.host;

  std::array<std::uint8_t, HEADER_BYTES> header{};
  std::copy(launch.header.begin(), launch.header.end(), header.begin());
  if (auto sent = send_changed(queue_.get(), slot.header_buf.get(), header, host.header_bytes,
                               slot.header_sent, "header");
      !sent) {
    return sent;
  }
  // The kernel reads the target as four little-endian limbs, least significant first.
  std::array<std::uint8_t, TARGET_BYTES> target{};
  std::reverse_copy(launch.target.begin(), launch.target.end(), target.begin());
  if (auto sent = send_changed(queue_.get(), slot.target_buf.get(), target, host.target_bytes,
                               slot.target_sent, "target");
      !sent) {
    return sent;
  }
  host.zero = 0;
  const std::span<const std::uint8_t> zero(reinterpret_cast<const std::uint8_t*>(&host.zero),
                                           sizeof host.zero);
  if (auto reset = write_async(queue_.get(), slot.hits_buf.get(), zero, "hit count"); !reset) {
    return reset;
  }
  const ClArg args[] = {ClArg::of_buffer(program_->tables.get()),
                        ClArg::of_buffer(slot.header_buf.get()),
                        ClArg::of_u32(launch.start_nonce),
                        ClArg::of_u32(launch.count),
                        ClArg::of_buffer(slot.target_buf.get()),
                        ClArg::of_buffer(slot.hits_buf.get()),
                        ClArg::of_u32(static_cast<std::uint32_t>(MAX_HITS))};
  if (auto set = set_args(program_->scan.get(), args); !set) {
    return set;
  }
  cl_event kernel_done = nullptr;
  if (auto queued = opencl::launch(queue_.get(), program_->scan.get(), launch.count,
                                   program_->scan_local, &kernel_done);
      !queued) {
    return queued;
  }
  slot.kernel_event = Event(&cl, kernel_done);
  cl_event read_done = nullptr;
  if (auto read = call("read hits", cl.enqueue_read_buffer, queue_.get(), slot.hits_buf.get(),
                       CL_FALSE, 0, HITS_BYTES, &host.hit_count, 0, nullptr, &read_done);
      !read) {
    return read;
  }
  slot.read_event = Event(&cl, read_done);
  return call("clFlush", cl.flush, queue_.get());
}

std::expected<Collected, std::string> OpenClBackend::collect() {
  const auto table_or = table();
  if (!table_or) {
    return std::unexpected(table_or.error());
  }
  const Cl& cl = **table_or;
  if (pending_.empty()) {
    return std::unexpected(std::string(NO_LAUNCH));
  }
  ClSlot& slot = slots_[pending_.front()];
  pending_.pop_front();
  // The in-order queue has finished the kernel once its read-back is done.
  const cl_event read_done = slot.read_event.get();
  if (auto waited = call("clWaitForEvents", cl.wait_for_events, 1, &read_done); !waited) {
    slot.kernel_event.reset();
    slot.read_event.reset();
    return std::unexpected(std::move(waited.error()));
  }
  Collected out;
  cl_ulong started = 0;
  cl_ulong ended = 0;
  const cl_event kernel_done = slot.kernel_event.get();
  if (cl.get_event_profiling_info(kernel_done, CL_PROFILING_COMMAND_START, sizeof started, &started,
                                  nullptr) == CL_SUCCESS &&
      cl.get_event_profiling_info(kernel_done, CL_PROFILING_COMMAND_END, sizeof ended, &ended,
                                  nullptr) == CL_SUCCESS &&
      started != 0 && ended >= started) {
    out.device_time = std::chrono::nanoseconds(ended - started);
  }
  slot.kernel_event.reset();
  slot.read_event.reset();
  const ClStaging& host = *slot.host;
  const std::size_t listed = std::min<std::size_t>(host.hit_count, MAX_HITS);
  out.nonces.assign(host.hit_nonces.begin(), host.hit_nonces.begin() + listed);
  out.reported = host.hit_count;
  return out;
}

void OpenClBackend::abandon() {
  if (queue_ && cl_ != nullptr) {
    (void)cl_->finish(queue_.get());
  }
  for (auto& slot : slots_) {
    slot.kernel_event.reset();
    slot.read_event.reset();
    slot.header_sent.reset();
    slot.target_sent.reset();
  }
  pending_.clear();
}

}  // namespace backend::opencl
