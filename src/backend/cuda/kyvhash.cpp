// The KYVHash side of CudaBackend: preparing a window, as the named steps below (the module's
// entry points, the row builder, the table buffer, the tables built on the card and checked, the
// granule, the self-test), and the scan launches through the two slots.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/cuda/cuda.hpp"
#include "backend/cuda/loading.hpp"
#include "backend/kyv.hpp"
#include "kyvhash/lib.hpp"
#include "tuning/tuning.hpp"

namespace backend::cuda {

namespace {

constexpr unsigned BLOCK = 64;
constexpr std::uint64_t RESERVE_BYTES = 268435456;  // left free beyond the tables
constexpr std::uint32_t MAX_HITS_ARG = MAX_HITS;

std::unexpected<std::string> driver_failure(const Cuda& cuda, std::string_view step, CUresult rc) {
  return std::unexpected(std::string(step) + ": " + driver_error(cuda, rc));
}

// One driver call on a context already current: "{step}: {}" names the call that failed, with
// the driver error.
template <class... Params>
std::expected<void, std::string> call_bound(const Cuda& cuda, std::string_view step,
                                            CUresult (*entry)(Params...),
                                            std::type_identity_t<Params>... args) {
  if (const CUresult rc = entry(args...); rc != CUDA_SUCCESS) {
    return driver_failure(cuda, step, rc);
  }
  return {};
}

// One driver call made with the context current: as call_bound, or "{step}: {}" with the error
// of making the context current.
template <class... Params>
std::expected<void, std::string> call(const Context& ctx, std::string_view step,
                                      CUresult (*entry)(Params...),
                                      std::type_identity_t<Params>... args) {
  if (auto bound = ctx.bind(); !bound) {
    return std::unexpected(std::string(step) + ": " + bound.error());
  }
  return call_bound(ctx.cuda(), step, entry, args...);
}

std::expected<Function, std::string> get_function(const std::shared_ptr<Module>& module,
                                                  const char* name) {
  const Cuda& cuda = module->context()->cuda();
  CUfunction handle = nullptr;
  if (const CUresult rc = cuda.module_get_function(&handle, module->get(), name);
      rc != CUDA_SUCCESS) {
    return driver_failure(cuda, std::string("load_function ") + name, rc);
  }
  return Function{module, handle};
}

// The window's two entry points, from its module.
struct Entries {
  Function scan;
  Function batch;
};

std::expected<Entries, std::string> load_entries(CudaBackend& backend, WindowCode window) {
  const auto ptx = kyvhash_ptx(window);
  if (!ptx) {
    return std::unexpected(ptx.error());
  }
  auto module = load_module(backend, kyvhash_stem(window), *ptx);
  if (!module) {
    return std::unexpected(module.error());
  }
  auto scan = get_function(*module, "kyvhash_scan");
  if (!scan) {
    return std::unexpected(scan.error());
  }
  auto batch = get_function(*module, "kyvhash_batch");
  if (!batch) {
    return std::unexpected(batch.error());
  }
  return Entries{std::move(*scan), std::move(*batch)};
}

// The row builder, loaded on first use and kept in `kept`.
std::expected<void, std::string> load_row_builder(CudaBackend& backend,
                                                  std::optional<Function>& kept) {
  if (kept) {
    return {};
  }
  auto built = load_module(backend, BUILD_STEM, BUILD_PTX);
  if (!built) {
    return std::unexpected(built.error());
  }
  auto row_fn = get_function(*built, "kyvhash_build_row");
  if (!row_fn) {
    return std::unexpected(row_fn.error());
  }
  kept = std::move(*row_fn);
  return {};
}

// The largest local memory a thread of `fns` keeps, as the driver reports it (a function it says
// nothing of counts 0).
std::uint64_t largest_frame(const Context& ctx, std::initializer_list<const Function*> fns) {
  if (!ctx.bind()) {
    return 0;
  }
  int largest = 0;
  for (const Function* fn : fns) {
    int bytes = 0;
    if (ctx.cuda().func_get_attribute(&bytes, FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES, fn->handle) ==
        CUDA_SUCCESS) {
      largest = std::max(largest, bytes);
    }
  }
  return static_cast<std::uint64_t>(largest);
}

// The reservation grows at the first launch that needs more than the context holds: that part of
// `local` is still to be found on the card. A reservation past the largest figure stays past it,
// whatever is held.
std::uint64_t local_to_find(const LocalMemory& local, std::uint64_t held) {
  const std::uint64_t bytes = local.bytes();
  if (bytes == LocalMemory::PAST_LARGEST) {
    return bytes;
  }
  return bytes > held ? bytes - held : 0;
}

// "window {} needs {} MiB of tables, {} MiB of local memory ({} bytes x {} threads x {}
// multiprocessors) and the 256 MiB reserve, and the card has {} MiB free"; with part of the
// local memory held already "{} MiB more local memory (..., {} MiB held already)".
std::string no_room(WindowCode window, std::uint64_t bytes, const LocalMemory& local,
                    std::uint64_t held, std::uint64_t free) {
  const std::uint64_t more = local_to_find(local, held);
  const bool partly_held = held > 0 && more < local.bytes();
  return "window " + tuning::name(window) + " needs " + std::to_string(bytes >> 20) +
         " MiB of tables, " + std::to_string(more >> 20) +
         (partly_held ? " MiB more local memory (" : " MiB of local memory (") +
         std::to_string(local.frame) + " bytes x " + std::to_string(local.threads) + " threads x " +
         std::to_string(local.multiprocessors) + " multiprocessors" +
         (partly_held
              ? ", " + std::to_string(std::min(held, local.bytes()) >> 20) + " MiB held already"
              : std::string()) +
         ") and the " + std::to_string(RESERVE_BYTES >> 20) + " MiB reserve, and the card has " +
         std::to_string(free >> 20) + " MiB free";
}

// The table buffer of `words` words, once the stream is idle and when the card reports room for
// it, for the part of the kernels' local memory the context does not hold yet and for
// RESERVE_BYTES (a card that does not answer is tried).
std::expected<DeviceBuffer, std::string> allocate_tables(const Stream& stream, WindowCode window,
                                                         std::uint64_t words,
                                                         const LocalMemory& local,
                                                         std::uint64_t held) {
  const Context& ctx = *stream.ctx;
  const Cuda& cuda = ctx.cuda();
  const std::uint64_t bytes = words * 8;
  if (auto idle = call(ctx, "synchronize", cuda.stream_synchronize, stream.handle); !idle) {
    return std::unexpected(idle.error());
  }
  std::size_t free = 0;
  std::size_t total = 0;
  if (cuda.mem_get_info(&free, &total) == CUDA_SUCCESS &&
      !tuning::fits(free, {bytes, local_to_find(local, held), RESERVE_BYTES})) {
    return std::unexpected(no_room(window, bytes, local, held, free));
  }
  auto tables = DeviceBuffer::zeroed(stream, bytes);
  if (!tables) {
    return std::unexpected(table_allocation_error(words, tables.error()));
  }
  return std::move(*tables);
}

// The curve tables built on the card behind the power tables: each row's base point uploaded,
// then one builder launch a row and curve, waited for.
std::expected<void, std::string> build_rows(const Stream& stream, const Function& builder,
                                            std::uint32_t multiprocessors,
                                            const DeviceBuffer& tables, std::uint64_t power_words,
                                            const std::vector<tuning::Row>& rows) {
  const Context& ctx = *stream.ctx;
  const Cuda& cuda = ctx.cuda();
  std::vector<std::uint64_t> bases;
  bases.reserve(4 * rows.size() * 8);
  for (std::size_t c = 0; c < 4; ++c) {
    for (const auto& row : rows) {
      const auto point = kyvhash::gpu_point(c, row.bit, 1);
      if (!point) {
        return std::unexpected(point.error());
      }
      bases.insert(bases.end(), point->begin(), point->end());
    }
  }
  auto bases_dev = DeviceBuffer::zeroed(stream, bases.size() * 8);
  if (!bases_dev) {
    return std::unexpected("htod row bases: " + bases_dev.error());
  }
  if (auto sent = call(ctx, "htod row bases", cuda.memcpy_htod_async, bases_dev->get(),
                       bases.data(), bases.size() * 8, stream.handle);
      !sent) {
    return sent;
  }
  std::uint64_t offset = power_words;
  std::size_t index = 0;
  for (std::size_t c = 0; c < 4; ++c) {
    for (const auto& row : rows) {
      CUdeviceptr region = tables.get() + offset * 8;
      CUdeviceptr base = bases_dev->get() + index * 8 * 8;
      auto count = static_cast<std::uint32_t>(row.count);
      void* args[] = {&region, &base, &count};
      if (auto launched = call(ctx, "kyvhash_build_row launch", cuda.launch_kernel, builder.handle,
                               static_cast<unsigned>(row_blocks(row.count, multiprocessors)), 1, 1,
                               BLOCK, 1, 1, 0, stream.handle, args, nullptr);
          !launched) {
        return launched;
      }
      offset += row.entries * 8;
      ++index;
    }
  }
  return call(ctx, "building the KYVHash tables", cuda.stream_synchronize, stream.handle);
}

// Nonces one launch should hold: every resident block of every multiprocessor busy (one block a
// multiprocessor when the driver does not say), at most 2^31.
std::uint32_t granule_of(const Cuda& cuda, const Function& scan, std::uint32_t multiprocessors,
                         std::uint32_t per_thread) {
  int resident = 0;
  if (cuda.occupancy_max_active_blocks_per_multiprocessor(&resident, scan.handle, BLOCK, 0) !=
      CUDA_SUCCESS) {
    resident = 1;
  }
  const std::uint64_t granule = std::uint64_t{BLOCK} *
                                static_cast<std::uint64_t>(std::max(resident, 1)) *
                                multiprocessors * per_thread;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(granule, 0x80000000u));
}

// A launch's inputs on the slot's buffers, the context current: the header and the target where
// they changed (a cache names them only once their copy is queued), the hit counter reset.
std::expected<void, std::string> send_inputs(const Cuda& cuda, const Stream& stream, Slot& slot,
                                             const Launch& launch) {
  std::array<std::uint8_t, 76> header{};
  std::copy(launch.header.begin(), launch.header.end(), header.begin());
  if (slot.header_cache != header) {
    slot.header_cache.reset();
    if (auto sent = call_bound(cuda, "htod header", cuda.memcpy_htod_async, slot.header_dev.get(),
                               header.data(), header.size(), stream.handle);
        !sent) {
      return sent;
    }
    slot.header_cache = header;
  }
  // The kernel reads the target as four limbs, least significant first.
  std::array<std::uint64_t, 4> limbs{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      limbs[i] = (limbs[i] << 8) | launch.target[24 - 8 * i + b];
    }
  }
  if (slot.target_cache != limbs) {
    slot.target_cache.reset();
    if (auto sent = call_bound(cuda, "htod target", cuda.memcpy_htod_async, slot.target_dev.get(),
                               limbs.data(), sizeof limbs, stream.handle);
        !sent) {
      return sent;
    }
    slot.target_cache = limbs;
  }
  return call_bound(cuda, "reset hits", cuda.memset_d8_async, slot.hits_dev.get(),
                    static_cast<unsigned char>(0), std::size_t{4}, stream.handle);
}

// The scan between the slot's two timing events, then the hit list's copy back, the context
// current.
std::expected<void, std::string> queue_scan(const Cuda& cuda, const Stream& stream, Slot& slot,
                                            const KyvKernel& kernel, const Launch& launch) {
  if (auto recorded =
          call_bound(cuda, "record", cuda.event_record, slot.start.get(), stream.handle);
      !recorded) {
    return recorded;
  }
  CUdeviceptr tables = kernel.tables.get();
  CUdeviceptr header_ptr = slot.header_dev.get();
  std::uint32_t start = launch.start_nonce;
  std::uint32_t count = launch.count;
  CUdeviceptr target_ptr = slot.target_dev.get();
  CUdeviceptr hits_ptr = slot.hits_dev.get();
  std::uint32_t max_hits = MAX_HITS_ARG;
  void* args[] = {&tables, &header_ptr, &start, &count, &target_ptr, &hits_ptr, &max_hits};
  const std::uint64_t blocks = scan_blocks(launch.count, kernel.nonces_per_thread);
  if (auto launched = call_bound(cuda, "kyvhash_scan launch", cuda.launch_kernel,
                                 kernel.scan.handle, static_cast<unsigned>(blocks), 1u, 1u, BLOCK,
                                 1u, 1u, 0u, stream.handle, args, nullptr);
      !launched) {
    return launched;
  }
  // The copy back waits until the host has read the previous list out of the pinned words.
  if (auto waited = call_bound(cuda, "dtoh hits", cuda.stream_wait_event, stream.handle,
                               slot.hits_host.done().get(), 0u);
      !waited) {
    return waited;
  }
  if (auto copied = call_bound(cuda, "dtoh hits", cuda.memcpy_dtoh_async, slot.hits_host.data(),
                               slot.hits_dev.get(), std::size_t{HIT_WORDS * 4}, stream.handle);
      !copied) {
    return copied;
  }
  if (auto recorded = call_bound(cuda, "dtoh hits", cuda.event_record, slot.hits_host.done().get(),
                                 stream.handle);
      !recorded) {
    return recorded;
  }
  if (auto recorded = call_bound(cuda, "record", cuda.event_record, slot.end.get(), stream.handle);
      !recorded) {
    return recorded;
  }
  (void)cuda.event_query(slot.end.get());  // nudges the driver to start the work
  return {};
}

}  // namespace

// Blocks of 64 threads for `count` nonces at `per_thread` a work item, in 64 bits so the largest
// count still gives its blocks.
std::uint64_t scan_blocks(std::uint32_t count, std::uint32_t per_thread) {
  const std::uint64_t items = (std::uint64_t{count} + per_thread - 1) / per_thread;
  return (items + BLOCK - 1) / BLOCK;
}

std::uint64_t row_blocks(std::uint64_t count, std::uint32_t multiprocessors) {
  return std::clamp<std::uint64_t>((count + BLOCK - 1) / BLOCK, 1,
                                   std::uint64_t{8} * std::max<std::uint32_t>(multiprocessors, 1));
}

std::expected<std::chrono::nanoseconds, std::string> CudaBackend::prepare_kyvhash(
    WindowCode window) {
  const auto began = std::chrono::steady_clock::now();
  abandon();
  kernel_.reset();

  auto entries = load_entries(*this, window);
  if (!entries) {
    return std::unexpected(entries.error());
  }
  const auto rows = tuning::rows(window);
  if (!rows || rows->empty()) {
    return std::unexpected("no tables for window " + tuning::name(window));
  }
  if (auto builder = load_row_builder(*this, build_module_); !builder) {
    return std::unexpected(builder.error());
  }
  const tuning::WindowShape shape = tuning::shape(window);
  const std::uint32_t per_thread = shape.nonces_per_thread;
  // Every CUDA module reads 16-bit rows in its 256-bit power table: 15 products a table power
  // instead of 31, for 32 MiB more tables.
  auto power = kyvhash::gpu_power_tables_bits(16);
  if (!power) {
    return std::unexpected(power.error());
  }
  std::uint64_t curve_entries = 0;
  for (const auto& row : *rows) {
    curve_entries += row.entries;
  }
  // Every entry point a launch of this window uses, the row builder's included.
  const LocalMemory local{
      .frame = largest_frame(*ctx_, {&entries->scan, &entries->batch, &*build_module_}),
      .threads = threads_per_multiprocessor_,
      .multiprocessors = multiprocessors_};
  auto tables =
      allocate_tables(stream_, window, power->size() + 4 * 8 * curve_entries, local, local_held_);
  if (!tables) {
    return std::unexpected(tables.error());
  }
  if (auto sent = call(*ctx_, "htod power tables", ctx_->cuda().memcpy_htod_async, tables->get(),
                       power->data(), power->size() * 8, stream_.handle);
      !sent) {
    return std::unexpected(sent.error());
  }
  if (auto built =
          build_rows(stream_, *build_module_, multiprocessors_, *tables, power->size(), *rows);
      !built) {
    return std::unexpected(built.error());
  }
  std::vector<TableRow> plan;
  for (const auto& row : *rows) {
    plan.push_back({row.entries, row.count, row.bit});
  }
  if (auto checked = check_tables(stream_, *tables, power->size(), plan); !checked) {
    return std::unexpected(checked.error());
  }
  *power = {};

  const std::uint32_t granule =
      granule_of(ctx_->cuda(), entries->scan, multiprocessors_, per_thread);
  kernel_ = KyvKernel{std::move(entries->scan),
                      std::move(entries->batch),
                      std::move(*tables),
                      window,
                      granule,
                      per_thread};
  if (auto tested = kyv::self_test(*this, *this); !tested) {
    kernel_.reset();
    return std::unexpected("self-test failed: " + tested.error());
  }
  // Every entry point has run: the context holds their local memory from here on.
  local_held_ = std::max(local_held_, local.bytes());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              began);
}

std::uint64_t CudaBackend::local_memory(WindowCode window) const {
  const std::string stem = kyvhash_stem(window);
  std::uint32_t frame = 0;
  for (const auto& [module, entry] :
       {std::pair<std::string_view, std::string_view>{stem, "kyvhash_scan"},
        {stem, "kyvhash_batch"},
        {BUILD_STEM, "kyvhash_build_row"}}) {
    frame = std::max(frame, expected_frame(module, entry, compute_capability_).value_or(0));
  }
  return local_to_find(
      {.frame = frame, .threads = threads_per_multiprocessor_, .multiprocessors = multiprocessors_},
      local_held_);
}

std::expected<void, std::string> CudaBackend::enqueue(const Launch& launch) {
  if (auto refused = check_launch(launch, in_flight_.size()); !refused) {
    return refused;
  }
  if (!kernel_) {
    return std::unexpected(std::string("KYVHash kernel not loaded"));
  }
  const std::size_t s = next_slot_;
  Slot& slot = slots_[s];
  std::expected<void, std::string> queued;
  if (auto bound = ctx_->bind(); !bound) {
    queued = std::unexpected("htod header: " + bound.error());
  } else if (queued = send_inputs(ctx_->cuda(), stream_, slot, launch); queued) {
    queued = queue_scan(ctx_->cuda(), stream_, slot, *kernel_, launch);
  }
  if (!queued) {
    // The next launch on this slot sends everything again.
    slot.header_cache.reset();
    slot.target_cache.reset();
    return queued;
  }
  in_flight_.push_back(s);
  next_slot_ = 1 - s;
  return {};
}

std::expected<Collected, std::string> CudaBackend::collect() {
  if (in_flight_.empty()) {
    return std::unexpected(std::string(NO_LAUNCH));
  }
  const std::size_t s = in_flight_.front();
  in_flight_.pop_front();
  Slot& slot = slots_[s];
  const Cuda& cuda = ctx_->cuda();
  if (auto bound = ctx_->bind(); !bound) {
    return std::unexpected("synchronize: " + bound.error());
  }
  if (const CUresult rc = cuda.event_synchronize(slot.end.get()); rc != CUDA_SUCCESS) {
    return driver_failure(cuda, "synchronize", rc);
  }
  Collected out;
  float ms = 0.0F;
  if (cuda.event_elapsed_time(&ms, slot.start.get(), slot.end.get()) == CUDA_SUCCESS &&
      std::isfinite(ms) && ms >= 0.0F) {
    out.device_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(ms));
  }
  if (const CUresult rc = cuda.event_synchronize(slot.hits_host.done().get()); rc != CUDA_SUCCESS) {
    return driver_failure(cuda, "read hits", rc);
  }
  const std::uint32_t* words = slot.hits_host.data();
  const std::uint32_t n = std::min<std::uint32_t>(words[0], MAX_HITS);
  out.nonces.assign(words + 1, words + 1 + n);
  out.reported = words[0];
  return out;
}

void CudaBackend::abandon() {
  if (ctx_->bind()) {
    (void)ctx_->cuda().stream_synchronize(stream_.handle);
  }
  for (auto& slot : slots_) {
    slot.header_cache.reset();
    slot.target_cache.reset();
  }
  in_flight_.clear();
}

}  // namespace backend::cuda
