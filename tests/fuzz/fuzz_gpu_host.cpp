// The GPU host code against drivers whose every answer comes from the fuzzer's bytes: the CUDA
// and OpenCL device lists (counts, names, vendors, failures), opening a CUDA card (driver
// version, attributes, memory, each allocation and event), and the driver's error texts. Checks:
// nothing crashes or overflows, no list is longer than MAX_DEVICES, every name is UTF-8 without
// NUL, every report line the card writes is one line of UTF-8, and whatever was retained, allocated
// or created is released, whether the opening succeeded or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/cl_sys/cl_sys.hpp"
#include "backend/cuda/cuda.hpp"
#include "backend/device.hpp"
#include "backend/opencl/opencl.hpp"
#include "fuzz_check.hpp"
#include "fuzz_output.hpp"
#include "platform/dynlib.hpp"
#include "text/utf8.hpp"

namespace {

namespace cu = backend::cuda;
namespace cl = backend::cl_sys;

// The bytes of one run, read front to back by the fake entry points; zeros once they run out.
// The entry points are plain C function pointers, so they reach the run through this pointer.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  // Each counter is what is outstanding right now: a fake raises it when it hands something out
  // and lowers it when that comes back. They are signed, so a release too many shows as -1 instead
  // of wrapping.
  long retained = 0, allocated = 0, host_allocated = 0, events = 0, modules = 0;

  // Running out of bytes is not an error. The zeros that follow read as success in result() and as
  // 0 in count(), so a short input still drives a whole run.
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // The first byte read is the lowest: bytes 01 02 00 00 give 0x201.
      v |= std::uint32_t{byte()} << (8 * i);
    }
    return v;
  }
  std::uint64_t wide() { return std::uint64_t{word()} | (std::uint64_t{word()} << 32); }
  // A result code: mostly success, else a code the fuzzer picks.
  int result() {
    const std::uint8_t b = byte();
    // Bytes 0 to 223 are success, 224 to 254 become codes 1 to 31, and 255 takes the next four
    // bytes as the code, which may be negative or even 0 again.
    return b < 224 ? 0 : b == 255 ? static_cast<int>(word()) : b - 223;
  }
  // A number that is usually small but may be anything.
  std::uint32_t count() {
    const std::uint8_t b = byte();
    // Bytes below 250 give 0 to 5, so that lists often have a plausible length; the other six
    // values let a driver claim up to 2^32 - 1.
    return b < 250 ? b % 6 : word();
  }
};
// Points at a local of LLVMFuzzerTestOneInput, so the fakes may be called only while that function
// runs, and one run at a time.
Script* run = nullptr;

// Makes an opaque handle out of a number. The fakes never dereference one, and each kind starts at
// its own base, which tells them apart in a debugger.
template <class T>
T handle(std::uintptr_t value) {
  return reinterpret_cast<T>(value);
}

// --- CUDA ----------------------------------------------------------------------------------

int cu_init(unsigned) {
  return run->result();
}
int cu_version(int* v) {
  *v = static_cast<int>(run->word());
  return run->result();
}
// The text and the status come from the same byte but vary separately: 0 gives a null text with
// success, 199 gives plain ASCII with success, 200 gives broken UTF-8 with failure. The caller has
// to cope with a null text even when the call succeeded.
int cu_error_name(int, const char** text) {
  const std::uint8_t pick = run->byte();
  *text = pick % 3 == 0 ? nullptr : pick % 3 == 1 ? "CUDA_ERROR_X" : "\xff\xfe broken \x01";
  return pick < 200 ? 0 : 1;
}
int cu_error_string(int code, const char** text) {
  return cu_error_name(code, text);
}
int cu_device_count(int* n) {
  *n = static_cast<int>(run->count());
  return run->result();
}
int cu_device_get(int* device, int ordinal) {
  *device = ordinal;
  return run->result();
}
// Writes no terminating NUL and may fill the buffer to its last byte, so the caller cannot count
// on finding an end. The bytes may also be invalid UTF-8 or hold a NUL early on.
int cu_device_name(char* name, int length, int) {
  const std::size_t n = std::min<std::size_t>(run->byte(), static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < n; ++i) {
    name[i] = static_cast<char>(run->byte());
  }
  return run->result();
}
int cu_attribute(int* value, int, int) {
  *value = static_cast<int>(run->word());
  return run->result();
}
// On failure nothing is counted and the context is left unwritten, so a caller must neither use
// nor release it.
int cu_retain(cu::CUcontext* ctx, int device) {
  const int rc = run->result();
  if (rc == 0) {
    ++run->retained;
    *ctx = handle<cu::CUcontext>(0x1000 + static_cast<std::uintptr_t>(device));
  }
  return rc;
}
int cu_release(int) {
  // Counted as released before the result is drawn: a release that reports an error has still
  // happened, and trying it again would take the counter below zero.
  --run->retained;
  return run->result();
}
int cu_ctx_create(cu::CUcontext*, void*, int, unsigned, int) {
  return 1;
}
int cu_ctx_destroy(cu::CUcontext) {
  return 0;
}
int cu_get_current(cu::CUcontext* ctx) {
  *ctx = handle<cu::CUcontext>(run->byte() % 2 == 0 ? 0 : 0x1000);
  return run->result();
}
int cu_set_current(cu::CUcontext) {
  return run->result();
}
int cu_sync(cu::CUstream) {
  return run->result();
}
// The two sizes are drawn independently, so free may exceed total and either may be zero or close
// to 2^64.
int cu_mem_info(std::size_t* free, std::size_t* total) {
  *free = run->wide();
  *total = run->wide();
  return run->result();
}
int cu_alloc(cu::CUdeviceptr* p, std::size_t) {
  const int rc = run->result();
  if (rc == 0) {
    ++run->allocated;
    *p = 0x10000 + static_cast<cu::CUdeviceptr>(run->allocated);
  }
  return rc;
}
int cu_free(cu::CUdeviceptr) {
  --run->allocated;
  return run->result();
}
// Shares the counter with the plain call, so memory taken one way and given back the other still
// balances.
int cu_alloc_async(cu::CUdeviceptr* p, std::size_t bytes, cu::CUstream) {
  return cu_alloc(p, bytes);
}
int cu_free_async(cu::CUdeviceptr p, cu::CUstream) {
  return cu_free(p);
}
// This and the two copies below touch no memory, since device addresses are invented numbers.
// After a copy to the host that reports success, the destination still holds what it held before.
int cu_memset(cu::CUdeviceptr, unsigned char, std::size_t, cu::CUstream) {
  return run->result();
}
int cu_htod(cu::CUdeviceptr, const void*, std::size_t, cu::CUstream) {
  return run->result();
}
int cu_dtoh(void*, cu::CUdeviceptr, std::size_t, cu::CUstream) {
  return run->result();
}
// Unlike device memory this is real, because host code may read and write through the pointer. A
// request for zero bytes gets one, as calloc may answer zero with null.
int cu_host_alloc(void** p, std::size_t bytes, unsigned) {
  const int rc = run->result();
  if (rc == 0) {
    ++run->host_allocated;
    *p = std::calloc(bytes == 0 ? 1 : bytes, 1);
  }
  return rc;
}
int cu_host_free(void* p) {
  --run->host_allocated;
  std::free(p);
  return run->result();
}
int cu_event_create(cu::CUevent* e, unsigned) {
  const int rc = run->result();
  if (rc == 0) {
    ++run->events;
    *e = handle<cu::CUevent>(0x2000 + static_cast<std::uintptr_t>(run->events));
  }
  return rc;
}
int cu_event_destroy(cu::CUevent) {
  --run->events;
  return run->result();
}
int cu_event_record(cu::CUevent, cu::CUstream) {
  return run->result();
}
int cu_event_sync(cu::CUevent) {
  return run->result();
}
int cu_event_query(cu::CUevent) {
  return run->result();
}
int cu_wait_event(cu::CUstream, cu::CUevent, unsigned) {
  return run->result();
}
int cu_elapsed(float* ms, cu::CUevent, cu::CUevent) {
  const std::uint32_t bits = run->word();
  // The raw bits become the float, so NaN, infinities and negative times can all come back.
  std::memcpy(ms, &bits, sizeof bits);
  return run->result();
}
int cu_module_load(cu::CUmodule* m, const void*) {
  const int rc = run->result();
  if (rc == 0) {
    ++run->modules;
    *m = handle<cu::CUmodule>(0x3000);
  }
  return rc;
}
int cu_module_unload(cu::CUmodule) {
  --run->modules;
  return 0;
}
int cu_get_function(cu::CUfunction* f, cu::CUmodule, const char*) {
  *f = handle<cu::CUfunction>(0x4000);
  return run->result();
}
int cu_launch(cu::CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
              cu::CUstream, void**, void**) {
  return run->result();
}
int cu_occupancy(int* blocks, cu::CUfunction, int, std::size_t) {
  *blocks = static_cast<int>(run->word());
  return run->result();
}

// Has to run before the table is first used: the counters see only what goes through these fakes,
// and libc offers no CUDA functions to fall back on.
void fill(cu::Cuda& c) {
  c.init = cu_init;
  c.driver_get_version = cu_version;
  c.get_error_name = cu_error_name;
  c.get_error_string = cu_error_string;
  c.device_get_count = cu_device_count;
  c.device_get = cu_device_get;
  c.device_get_name = cu_device_name;
  c.device_get_attribute = cu_attribute;
  c.device_primary_ctx_retain = cu_retain;
  c.device_primary_ctx_release = cu_release;
  c.ctx_create = cu_ctx_create;
  c.ctx_destroy = cu_ctx_destroy;
  c.ctx_get_current = cu_get_current;
  c.ctx_set_current = cu_set_current;
  c.stream_synchronize = cu_sync;
  c.mem_get_info = cu_mem_info;
  c.mem_alloc = cu_alloc;
  c.mem_free = cu_free;
  c.mem_alloc_async = cu_alloc_async;
  c.mem_free_async = cu_free_async;
  c.memset_d8_async = cu_memset;
  c.memcpy_htod_async = cu_htod;
  c.memcpy_dtoh_async = cu_dtoh;
  c.mem_host_alloc = cu_host_alloc;
  c.mem_free_host = cu_host_free;
  c.event_create = cu_event_create;
  c.event_destroy = cu_event_destroy;
  c.event_record = cu_event_record;
  c.event_synchronize = cu_event_sync;
  c.event_query = cu_event_query;
  c.stream_wait_event = cu_wait_event;
  c.event_elapsed_time = cu_elapsed;
  c.module_load_data = cu_module_load;
  c.module_unload = cu_module_unload;
  c.module_get_function = cu_get_function;
  c.launch_kernel = cu_launch;
  c.occupancy_max_active_blocks_per_multiprocessor = cu_occupancy;
}

// --- OpenCL --------------------------------------------------------------------------------

cl::cl_int cl_result() {
  const int rc = run->result();
  // Masking keeps the code within -1 to -128 whatever was drawn: 1 becomes -2, 128 becomes -1. A
  // failure can therefore never turn into CL_SUCCESS.
  return rc == 0 ? cl::CL_SUCCESS : -1 - (rc & 0x7f);  // an OpenCL error is negative
}
// The announced count has nothing to do with the entries asked for, and a second call may announce
// another number. Only the caller's own entries limit what is written to ids.
cl::cl_int cl_ids(cl::cl_uint entries, void** ids, cl::cl_uint* count) {
  if (count != nullptr) {
    *count = run->count();
  }
  for (cl::cl_uint i = 0; ids != nullptr && i < entries; ++i) {
    ids[i] = handle<void*>(0x5000 + static_cast<std::uintptr_t>(i));
  }
  return cl_result();
}
cl::cl_int cl_platforms(cl::cl_uint entries, cl::cl_platform_id* ids, cl::cl_uint* count) {
  return cl_ids(entries, reinterpret_cast<void**>(ids), count);
}
cl::cl_int cl_devices(cl::cl_platform_id, cl::cl_device_type, cl::cl_uint entries,
                      cl::cl_device_id* ids, cl::cl_uint* count) {
  return cl_ids(entries, reinterpret_cast<void**>(ids), count);
}
cl::cl_int cl_device_info(cl::cl_device_id, cl::cl_device_info, std::size_t size, void* value,
                          std::size_t* size_ret) {
  if (size_ret != nullptr) {
    const std::uint8_t b = run->byte();
    *size_ret = b < 250 ? b : static_cast<std::size_t>(run->wide());
  }
  auto* bytes = static_cast<std::uint8_t*>(value);
  // Fills the caller's whole buffer, whatever size was announced above, so text may arrive without
  // a terminator and the announced size may be far beyond the buffer.
  for (std::size_t i = 0; bytes != nullptr && i < size; ++i) {
    bytes[i] = run->byte();
  }
  return cl_result();
}

// Checks one device list: bounded, and names that are one UTF-8 line's worth of text.
void check_devices(const std::vector<backend::GpuDevice>& devices, std::size_t bound) {
  FUZZ_CHECK(devices.size() <= bound);
  for (const auto& device : devices) {
    const std::string& name = device.name();
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    // valid_utf8 replaces what it cannot decode, so a name equals its own decoding only if it was
    // valid already.
    FUZZ_CHECK(text::valid_utf8(name) == name);
  }
}

std::optional<platform::DynamicLibrary> any_library() {
  // The tables keep a library loaded; any library does for entry points that are all fakes.
  auto lib = platform::DynamicLibrary::open("libc.so.6");
  if (!lib) {
    return std::nullopt;
  }
  return std::move(*lib);
}

}  // namespace

// All parts draw from one script in turn: CUDA list, card, error text, OpenCL list. Adding,
// dropping or moving a draw changes what the later bytes of a saved input mean.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script{data, size};
  run = &script;
  {
    auto lib = any_library();
    FUZZ_CHECK(lib.has_value());
    cu::Cuda cuda(std::move(*lib));
    fill(cuda);
    check_devices(cu::list_devices(cuda), backend::MAX_DEVICES);
    // Listing must give back any context it retained before it returns; checking here keeps such a
    // leak apart from one made by opening a card.
    FUZZ_CHECK(script.retained == 0);

    // Ordinals 0 to 3 can lie beyond the count the driver reports, so opening a missing card is
    // tried too.
    const std::size_t ordinal = script.byte() % 4;
    {
      auto card = cu::CudaBackend::create(cuda, ordinal, std::make_shared<CheckingOutput>());
      if (card) {
        (void)(*card)->memory();
        FUZZ_CHECK(!(*card)->name().empty());
      } else {
        FUZZ_CHECK(!card.error().empty());
      }
    }
    // The scope above has ended, so an opened card is already destroyed and its releases are
    // counted. After a failed opening the same zeros must hold, which covers the cleanup of a
    // half-built card.
    FUZZ_CHECK(script.retained == 0);
    FUZZ_CHECK(script.allocated == 0);
    FUZZ_CHECK(script.host_allocated == 0);
    FUZZ_CHECK(script.events == 0);
    FUZZ_CHECK(script.modules == 0);

    // The prefix must be there whatever the two text calls answer, null and failure included.
    const std::string error = cu::driver_error(cuda, static_cast<int>(script.word()));
    FUZZ_CHECK(error.starts_with("DriverError("));
  }
  {
    auto lib = any_library();
    FUZZ_CHECK(lib.has_value());
    cl::Cl table(std::move(*lib));
    table.get_platform_ids = cl_platforms;
    table.get_device_ids = cl_devices;
    table.get_device_info = cl_device_info;
    // The bound is the square of MAX_DEVICES, looser than for CUDA, which leaves room for that
    // many devices on each of that many platforms.
    check_devices(backend::opencl::list_devices(table),
                  backend::MAX_DEVICES * backend::MAX_DEVICES);
  }
  // Both tables are gone by now, so no destructor still needs the script, which dies with this
  // function.
  run = nullptr;
  return 0;
}
