#pragma once
// The CUDA driver, loaded at run time: the table `Cuda` of every entry point the miner calls,
// resolved by name from "nvcuda.dll" (Windows) or "libcuda.so.1" (Linux) once per process and
// kept for its life, and the driver's error texts as messages show them. The miner does not link
// against the driver, so a machine without one still mines.
//
// The types below are the driver API's own shapes; handles are opaque pointers owned by whoever
// created them. The table is read-only once loaded and shared by every thread without a lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynlib.hpp"

namespace backend::cuda_sys {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = std::uint64_t;
struct CuContext;
struct CuStream;
struct CuEvent;
struct CuModule;
struct CuFunction;
using CUcontext = CuContext*;
using CUstream = CuStream*;
using CUevent = CuEvent*;
using CUmodule = CuModule*;
using CUfunction = CuFunction*;

inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr int ATTRIBUTE_MULTIPROCESSOR_COUNT = 16;
inline constexpr int ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR = 39;
inline constexpr int ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
inline constexpr int ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
inline constexpr int ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;
inline constexpr int FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES = 3;
inline constexpr unsigned EVENT_DEFAULT = 0;
inline constexpr unsigned EVENT_BLOCKING_SYNC = 1;
inline constexpr unsigned MEMHOSTALLOC_WRITECOMBINED = 4;

// The driver's entry points, all required.
struct Cuda {
  explicit Cuda(platform::DynamicLibrary lib) : library(std::move(lib)) {}

  platform::DynamicLibrary library;  // stays loaded as long as the table
  CUresult (*init)(unsigned) = nullptr;
  CUresult (*driver_get_version)(int*) = nullptr;
  CUresult (*get_error_name)(CUresult, const char**) = nullptr;
  CUresult (*get_error_string)(CUresult, const char**) = nullptr;
  CUresult (*device_get_count)(int*) = nullptr;
  CUresult (*device_get)(CUdevice*, int) = nullptr;
  CUresult (*device_get_name)(char*, int, CUdevice) = nullptr;
  CUresult (*device_get_attribute)(int*, int, CUdevice) = nullptr;
  CUresult (*device_primary_ctx_retain)(CUcontext*, CUdevice) = nullptr;
  CUresult (*device_primary_ctx_release)(CUdevice) = nullptr;  // cuDevicePrimaryCtxRelease_v2
  CUresult (*ctx_create)(CUcontext*, void*, int, unsigned, CUdevice) = nullptr;  // _v3
  CUresult (*ctx_destroy)(CUcontext) = nullptr;                                  // _v2
  CUresult (*ctx_get_current)(CUcontext*) = nullptr;
  CUresult (*ctx_set_current)(CUcontext) = nullptr;
  CUresult (*stream_synchronize)(CUstream) = nullptr;
  CUresult (*mem_get_info)(std::size_t*, std::size_t*) = nullptr;  // _v2
  CUresult (*mem_alloc)(CUdeviceptr*, std::size_t) = nullptr;      // _v2
  CUresult (*mem_free)(CUdeviceptr) = nullptr;                     // _v2
  CUresult (*mem_alloc_async)(CUdeviceptr*, std::size_t, CUstream) = nullptr;
  CUresult (*mem_free_async)(CUdeviceptr, CUstream) = nullptr;
  CUresult (*memset_d8_async)(CUdeviceptr, unsigned char, std::size_t, CUstream) = nullptr;
  CUresult (*memcpy_htod_async)(CUdeviceptr, const void*, std::size_t, CUstream) = nullptr;  // _v2
  CUresult (*memcpy_dtoh_async)(void*, CUdeviceptr, std::size_t, CUstream) = nullptr;        // _v2
  CUresult (*mem_host_alloc)(void**, std::size_t, unsigned) = nullptr;
  CUresult (*mem_free_host)(void*) = nullptr;
  CUresult (*event_create)(CUevent*, unsigned) = nullptr;
  CUresult (*event_destroy)(CUevent) = nullptr;  // _v2
  CUresult (*event_record)(CUevent, CUstream) = nullptr;
  CUresult (*event_synchronize)(CUevent) = nullptr;
  CUresult (*event_query)(CUevent) = nullptr;
  CUresult (*stream_wait_event)(CUstream, CUevent, unsigned) = nullptr;
  CUresult (*event_elapsed_time)(float*, CUevent, CUevent) = nullptr;
  CUresult (*module_load_data)(CUmodule*, const void*) = nullptr;
  CUresult (*module_unload)(CUmodule) = nullptr;
  CUresult (*module_get_function)(CUfunction*, CUmodule, const char*) = nullptr;
  CUresult (*func_get_attribute)(int*, int, CUfunction) = nullptr;
  CUresult (*launch_kernel)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                            unsigned, CUstream, void**, void**) = nullptr;
  CUresult (*occupancy_max_active_blocks_per_multiprocessor)(int*, CUfunction, int,
                                                             std::size_t) = nullptr;
};

// The library names tried, in order: the platform's one name (platform::cuda_library_name).
[[nodiscard]] std::vector<std::string> library_names();

// Builds a table from the first of `names` that loads: "no CUDA driver found (tried {}) - last
// error: {}" or "CUDA driver is missing {}: {}" (the first absent entry), with the loader's
// words (platform::DynamicLibrary::load).
[[nodiscard]] std::expected<Cuda, std::string> load(const std::vector<std::string>& names);

// The process-wide table, loaded once by the first caller and never retried. Any thread.
[[nodiscard]] std::expected<const Cuda*, std::string> table();

// A driver error as messages show it: DriverError(NAME, "description"), the description being
// "<Failure when calling cuGetErrorString()>" when the driver gives none, and the name
// "CUresult({})" with the code when the driver does not know it.
[[nodiscard]] std::string driver_error(const Cuda& cuda, CUresult code);

}  // namespace backend::cuda_sys
