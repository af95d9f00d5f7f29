// A scripted stand-in for an OpenCL runtime: exports the entry points the miner resolves and
// answers the enumeration queries from a script the test writes through the fake_cl_* functions
// (the test loads this same library a second time to reach them; the loader hands out the one
// copy, so the script is shared). Everything past enumeration (contexts, queues, buffers,
// programs) fails with CL_INVALID_VALUE: opening is tested on a real runtime.
//
// Knobs (script functions):
//   fake_cl_reset()                          no platform, no text, no failure
//   fake_cl_add_platform(gpus)               a platform with that many GPU devices; its index
//   fake_cl_set_text(key, bytes, length)     "name.P.D" or "vendor.P.D": the value's bytes as
//                                            the runtime reports them (NULs and all)
//   fake_cl_fail(key, code)                  "platforms" (every clGetPlatformIDs),
//                                            "platforms.list" (the second one only),
//                                            "devices.P", "devices.P.list",
//                                            "size.name.P.D", "value.name.P.D" (and vendor)
// An unset text makes its query report CL_INVALID_VALUE.
//
// Built in variants, each leaving out entry points, for the loader's texts:
//   FAKE_CL_WITHOUT_WORK_GROUP_INFO   no clGetKernelWorkGroupInfo
//   FAKE_CL_WITHOUT_FLUSH_AND_FINISH  no clFlush and no clFinish
//   FAKE_CL_WITHOUT_QUEUE             no clCreateCommandQueue (clCreateCommandQueueWithProperties
//                                     only)
//   FAKE_CL_WITHOUT_ANY_QUEUE         neither queue creator
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using cl_int = std::int32_t;
using cl_uint = std::uint32_t;
using Handle = void*;

constexpr cl_int SUCCESS = 0;
constexpr cl_int DEVICE_NOT_FOUND = -1;
constexpr cl_int INVALID_VALUE = -30;
constexpr cl_int PLATFORM_NOT_FOUND = -1001;
constexpr std::uint64_t TYPE_GPU = 4;
constexpr cl_uint NAME = 0x102B;
constexpr cl_uint VENDOR = 0x102C;

std::mutex mutex;
std::vector<unsigned> platforms;  // GPUs per platform
std::map<std::string, std::string> texts;
std::map<std::string, cl_int> failures;

// Handles are positions in disguise: platform p is 0x1000 + p, device (p, d) 0x100000 + 256p + d.
Handle platform_handle(std::size_t p) {
  return reinterpret_cast<Handle>(0x1000 + p);
}
Handle device_handle(std::size_t p, std::size_t d) {
  return reinterpret_cast<Handle>(0x100000 + 256 * p + d);
}

cl_int failure(const std::string& key) {
  const auto f = failures.find(key);
  return f == failures.end() ? SUCCESS : f->second;
}

// The two-step count-then-list answer of the enumeration queries.
template <class T>
cl_int enumerate(const std::string& key, const std::vector<T>& items, cl_uint capacity, T* out,
                 cl_uint* count, cl_int empty_code) {
  if (const cl_int rc = failure(key)) {
    return rc;
  }
  if (out != nullptr) {
    if (const cl_int rc = failure(key + ".list")) {
      return rc;
    }
  }
  if (items.empty()) {
    return empty_code;
  }
  if (count != nullptr) {
    *count = static_cast<cl_uint>(items.size());
  }
  if (out != nullptr) {
    if (capacity < items.size()) {
      return INVALID_VALUE;
    }
    std::memcpy(out, items.data(), items.size() * sizeof(T));
  }
  return SUCCESS;
}

}  // namespace

// --- the script ---------------------------------------------------------------------------

FAKE_EXPORT void fake_cl_reset() {
  std::lock_guard lock(mutex);
  platforms.clear();
  texts.clear();
  failures.clear();
}

FAKE_EXPORT int fake_cl_add_platform(unsigned gpus) {
  std::lock_guard lock(mutex);
  platforms.push_back(gpus);
  return static_cast<int>(platforms.size() - 1);
}

FAKE_EXPORT void fake_cl_set_text(const char* key, const char* bytes, std::size_t length) {
  std::lock_guard lock(mutex);
  texts[key] = std::string(bytes, length);
}

FAKE_EXPORT void fake_cl_fail(const char* key, int code) {
  std::lock_guard lock(mutex);
  failures[key] = code;
}

// --- enumeration --------------------------------------------------------------------------

FAKE_EXPORT cl_int clGetPlatformIDs(cl_uint capacity, Handle* out, cl_uint* count) {
  std::lock_guard lock(mutex);
  std::vector<Handle> items;
  for (std::size_t p = 0; p < platforms.size(); ++p) {
    items.push_back(platform_handle(p));
  }
  return enumerate("platforms", items, capacity, out, count, PLATFORM_NOT_FOUND);
}

FAKE_EXPORT cl_int clGetDeviceIDs(Handle platform, std::uint64_t type, cl_uint capacity,
                                  Handle* out, cl_uint* count) {
  std::lock_guard lock(mutex);
  const std::size_t p = reinterpret_cast<std::uintptr_t>(platform) - 0x1000;
  if (p >= platforms.size()) {
    return INVALID_VALUE;
  }
  std::vector<Handle> items;
  if ((type & TYPE_GPU) != 0) {
    for (std::size_t d = 0; d < platforms[p]; ++d) {
      items.push_back(device_handle(p, d));
    }
  }
  return enumerate("devices." + std::to_string(p), items, capacity, out, count, DEVICE_NOT_FOUND);
}

FAKE_EXPORT cl_int clGetDeviceInfo(Handle device, cl_uint param, std::size_t size, void* value,
                                   std::size_t* size_ret) {
  std::lock_guard lock(mutex);
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(device) - 0x100000;
  const std::string where = std::to_string(raw / 256) + "." + std::to_string(raw % 256);
  const char* what = param == NAME ? "name." : param == VENDOR ? "vendor." : nullptr;
  if (what == nullptr) {
    return INVALID_VALUE;
  }
  const std::string key = what + where;
  if (const cl_int rc = failure((value == nullptr ? "size." : "value.") + key)) {
    return rc;
  }
  const auto text = texts.find(key);
  if (text == texts.end()) {
    return INVALID_VALUE;
  }
  if (size_ret != nullptr) {
    *size_ret = text->second.size();
  }
  if (value != nullptr) {
    if (size < text->second.size()) {
      return INVALID_VALUE;
    }
    std::memcpy(value, text->second.data(), text->second.size());
  }
  return SUCCESS;
}

// --- everything else refuses --------------------------------------------------------------

#define FAKE_REFUSE(name)     \
  FAKE_EXPORT cl_int name() { \
    return INVALID_VALUE;     \
  }

FAKE_EXPORT Handle clCreateContext(const void*, cl_uint, const Handle*, void*, void*, cl_int* rc) {
  if (rc != nullptr) {
    *rc = INVALID_VALUE;
  }
  return nullptr;
}
#if !defined(FAKE_CL_WITHOUT_QUEUE) && !defined(FAKE_CL_WITHOUT_ANY_QUEUE)
FAKE_EXPORT Handle clCreateCommandQueue(Handle, Handle, std::uint64_t, cl_int* rc) {
  if (rc != nullptr) {
    *rc = INVALID_VALUE;
  }
  return nullptr;
}
#endif
#if !defined(FAKE_CL_WITHOUT_ANY_QUEUE)
FAKE_EXPORT Handle clCreateCommandQueueWithProperties(Handle, Handle, const void*, cl_int* rc) {
  if (rc != nullptr) {
    *rc = INVALID_VALUE;
  }
  return nullptr;
}
#endif
FAKE_REFUSE(clCreateProgramWithSource)
FAKE_REFUSE(clBuildProgram)
FAKE_REFUSE(clGetProgramBuildInfo)
FAKE_REFUSE(clCreateKernel)
#if !defined(FAKE_CL_WITHOUT_WORK_GROUP_INFO)
FAKE_REFUSE(clGetKernelWorkGroupInfo)
#endif
FAKE_REFUSE(clCreateBuffer)
FAKE_REFUSE(clSetKernelArg)
FAKE_REFUSE(clEnqueueWriteBuffer)
FAKE_REFUSE(clEnqueueReadBuffer)
FAKE_REFUSE(clEnqueueNDRangeKernel)
#if !defined(FAKE_CL_WITHOUT_FLUSH_AND_FINISH)
FAKE_REFUSE(clFinish)
FAKE_REFUSE(clFlush)
#endif
FAKE_REFUSE(clWaitForEvents)
FAKE_REFUSE(clGetEventProfilingInfo)
FAKE_REFUSE(clReleaseEvent)
FAKE_REFUSE(clReleaseMemObject)
FAKE_REFUSE(clReleaseKernel)
FAKE_REFUSE(clReleaseProgram)
FAKE_REFUSE(clReleaseCommandQueue)
FAKE_REFUSE(clReleaseContext)
