#pragma once
// The OpenCL runtime, loaded at run time: the table `Cl` of every entry point the miner calls,
// resolved by name from "OpenCL.dll" (Windows) or "libOpenCL.so.1" (Linux) once per process and
// kept for its life, and the small helpers every OpenCL call site uses (`cstr`, `err_str`,
// `check`). The miner does not link against OpenCL, so a machine without it still mines.
//
// The types below are the OpenCL API's own shapes (64-bit pointers and sizes); handles are
// opaque pointers owned by whoever created them. The table is read-only once loaded and shared
// by every thread without a lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dynlib.hpp"

namespace backend::cl_sys {

using cl_int = std::int32_t;
using cl_uint = std::uint32_t;
using cl_ulong = std::uint64_t;
using cl_bool = cl_uint;
using cl_bitfield = cl_ulong;
using cl_device_type = cl_bitfield;
using cl_mem_flags = cl_bitfield;
using cl_command_queue_properties = cl_bitfield;
using cl_queue_properties = cl_bitfield;
using cl_context_properties = std::intptr_t;
using cl_device_info = cl_uint;
using cl_program_build_info = cl_uint;
using cl_kernel_work_group_info = cl_uint;
using cl_profiling_info = cl_uint;

struct ClPlatform;
struct ClDevice;
struct ClContext;
struct ClQueue;
struct ClMem;
struct ClProgram;
struct ClKernel;
struct ClEvent;
using cl_platform_id = ClPlatform*;
using cl_device_id = ClDevice*;
using cl_context = ClContext*;
using cl_command_queue = ClQueue*;
using cl_mem = ClMem*;
using cl_program = ClProgram*;
using cl_kernel = ClKernel*;
using cl_event = ClEvent*;

inline constexpr cl_int CL_SUCCESS = 0;
inline constexpr cl_bool CL_FALSE = 0;
inline constexpr cl_bool CL_TRUE = 1;
inline constexpr cl_device_type CL_DEVICE_TYPE_GPU = 4;
inline constexpr cl_device_info CL_DEVICE_NAME = 0x102B;
inline constexpr cl_device_info CL_DEVICE_VENDOR = 0x102C;
inline constexpr cl_command_queue_properties CL_QUEUE_PROFILING_ENABLE = 2;
inline constexpr cl_queue_properties CL_QUEUE_PROPERTIES = 0x1093;
inline constexpr cl_mem_flags CL_MEM_READ_WRITE = 1;
inline constexpr cl_mem_flags CL_MEM_READ_ONLY = 4;
inline constexpr cl_program_build_info CL_PROGRAM_BUILD_LOG = 0x1183;
inline constexpr cl_kernel_work_group_info CL_KERNEL_WORK_GROUP_SIZE = 0x11B0;
inline constexpr cl_profiling_info CL_PROFILING_COMMAND_START = 0x1282;
inline constexpr cl_profiling_info CL_PROFILING_COMMAND_END = 0x1283;

using ContextNotify = void (*)(const char*, const void*, std::size_t, void*);
using BuildNotify = void (*)(cl_program, void*);

// One pointer per entry point, in the order they are resolved. Every entry is present except
// the two queue creators, of which at least one is.
struct Cl {
  explicit Cl(platform::DynamicLibrary lib) : library(std::move(lib)) {}

  platform::DynamicLibrary library;  // stays loaded as long as the table
  cl_int (*get_platform_ids)(cl_uint, cl_platform_id*, cl_uint*) = nullptr;
  cl_int (*get_device_ids)(cl_platform_id, cl_device_type, cl_uint, cl_device_id*,
                           cl_uint*) = nullptr;
  cl_int (*get_device_info)(cl_device_id, cl_device_info, std::size_t, void*,
                            std::size_t*) = nullptr;
  cl_context (*create_context)(const cl_context_properties*, cl_uint, const cl_device_id*,
                               ContextNotify, void*, cl_int*) = nullptr;
  // Optional: OpenCL 1.x's creator, deprecated in 2.0.
  cl_command_queue (*create_command_queue)(cl_context, cl_device_id, cl_command_queue_properties,
                                           cl_int*) = nullptr;
  // Optional: OpenCL 2.0's creator.
  cl_command_queue (*create_command_queue_with_properties)(cl_context, cl_device_id,
                                                           const cl_queue_properties*,
                                                           cl_int*) = nullptr;
  cl_program (*create_program_with_source)(cl_context, cl_uint, const char**, const std::size_t*,
                                           cl_int*) = nullptr;
  cl_int (*build_program)(cl_program, cl_uint, const cl_device_id*, const char*, BuildNotify,
                          void*) = nullptr;
  cl_int (*get_program_build_info)(cl_program, cl_device_id, cl_program_build_info, std::size_t,
                                   void*, std::size_t*) = nullptr;
  cl_kernel (*create_kernel)(cl_program, const char*, cl_int*) = nullptr;
  cl_int (*get_kernel_work_group_info)(cl_kernel, cl_device_id, cl_kernel_work_group_info,
                                       std::size_t, void*, std::size_t*) = nullptr;
  cl_mem (*create_buffer)(cl_context, cl_mem_flags, std::size_t, void*, cl_int*) = nullptr;
  cl_int (*set_kernel_arg)(cl_kernel, cl_uint, std::size_t, const void*) = nullptr;
  cl_int (*enqueue_write_buffer)(cl_command_queue, cl_mem, cl_bool, std::size_t, std::size_t,
                                 const void*, cl_uint, const cl_event*, cl_event*) = nullptr;
  cl_int (*enqueue_read_buffer)(cl_command_queue, cl_mem, cl_bool, std::size_t, std::size_t, void*,
                                cl_uint, const cl_event*, cl_event*) = nullptr;
  cl_int (*enqueue_nd_range_kernel)(cl_command_queue, cl_kernel, cl_uint, const std::size_t*,
                                    const std::size_t*, const std::size_t*, cl_uint,
                                    const cl_event*, cl_event*) = nullptr;
  cl_int (*finish)(cl_command_queue) = nullptr;
  cl_int (*flush)(cl_command_queue) = nullptr;
  cl_int (*wait_for_events)(cl_uint, const cl_event*) = nullptr;
  cl_int (*get_event_profiling_info)(cl_event, cl_profiling_info, std::size_t, void*,
                                     std::size_t*) = nullptr;
  cl_int (*release_event)(cl_event) = nullptr;
  cl_int (*release_mem_object)(cl_mem) = nullptr;
  cl_int (*release_kernel)(cl_kernel) = nullptr;
  cl_int (*release_program)(cl_program) = nullptr;
  cl_int (*release_command_queue)(cl_command_queue) = nullptr;
  cl_int (*release_context)(cl_context) = nullptr;
};

// The library names tried, in order: the platform's one name (platform::opencl_library_name).
[[nodiscard]] std::vector<std::string> library_names();

// Builds a table from the first of `names` that loads. Errors:
//   "no OpenCL runtime found (tried {}) - last error: {}" (names joined by ", ", then the last
//     name, a colon and the loader's words),
//   "OpenCL runtime is missing {}: {}" (the first required entry absent, in table order),
//   "OpenCL runtime exports no way to create a command queue".
// On failure the library is released again.
[[nodiscard]] std::expected<Cl, std::string> load(const std::vector<std::string>& names);

// The process-wide table: loaded by the first caller from library_names(), then the same table
// or the same error text for every caller; never retried. Any thread.
[[nodiscard]] std::expected<const Cl*, std::string> table();

// The bytes with every NUL replaced by a blank; the result's c_str() is the text the runtime
// gets (kernel source, build options, kernel names).
[[nodiscard]] std::string cstr(std::string_view bytes);

// "{} ({})": the code's standard name (22 codes have one here, every other is "CL_ERROR") and
// the code in signed decimal.
[[nodiscard]] std::string err_str(cl_int code);

// Nothing for CL_SUCCESS, else "{}: {}" with the step and err_str of the code.
[[nodiscard]] std::expected<void, std::string> check(std::string_view step, cl_int code);

}  // namespace backend::cl_sys
