// The KYVHash side of OpenClBackend: preparing a window, as the named steps below (the window
// check, the program built, its kernels, the tables uploaded, the self-test), and the scan
// launches through the two slots.
#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "backend/kyv.hpp"
#include "backend/opencl/loading.hpp"
#include "backend/opencl/opencl.hpp"

namespace backend::opencl {

namespace {

constexpr std::string_view NOT_BUILT = "KYVHash program not built";

// The window's host tables in a read-only buffer of the backend's context, written before it
// returns; the host copy is gone again once the card holds them.
std::expected<Mem, std::string> upload_tables(OpenClBackend& backend, cl_context context,
                                              WindowCode window) {
  auto host = kyv::host_tables(window.bits());
  if (!host) {
    return std::unexpected(std::move(host.error()));
  }
  const std::size_t bytes = (*host)->size() * sizeof(std::uint64_t);
  auto tables = Mem::create(context, CL_MEM_READ_ONLY, bytes, "tables");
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

std::expected<const Cl*, std::string> OpenClBackend::built_table() const {
  if (!program_) {
    return std::unexpected(std::string(NOT_BUILT));
  }
  return table();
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
  const auto table_or = built_table();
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
