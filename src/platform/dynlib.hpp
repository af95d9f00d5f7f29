#pragma once
// Shared libraries loaded at run time by name (NVML, the CUDA driver, the OpenCL runtime), so that
// a machine without them still runs the miner. A POSIX form lives in dynlib_posix.cpp (dlopen), a
// Win32 form in dynlib_win.cpp (LoadLibraryExW), and what both share in dynlib.cpp.

#include <expected>
#include <string>

namespace platform {

// One loaded library; the destructor unloads it. Move-only. The object may be moved between
// threads but is used by one at a time; the system's loader itself is thread-safe.
class DynamicLibrary {
 public:
  // Loads `name` (UTF-8) through the system's ordinary search for libraries: a bare name such
  // as "libnvidia-ml.so.1" or "nvml.dll" is looked up where the system keeps its libraries
  // (on Windows only the safe default folders; platform::restrict_library_search_path), a
  // path is taken as it is. The system's error dialogs are suppressed while it loads. The error
  // text names the library and the system's cause.
  [[nodiscard]] static std::expected<DynamicLibrary, std::string> open(const std::string& name);

  // The same load for a table of driver entry points, failing with the loader's own words:
  // "LoadLibraryExW failed" on Windows, "dlopen failed: {}" with the system's cause on POSIX, and
  // ", but system did not report the error" in place of a cause the system does not give.
  [[nodiscard]] static std::expected<DynamicLibrary, std::string> load(const std::string& name);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of the exported function or object `name`; null when the library has none.
  // Valid while this object keeps the library loaded.
  [[nodiscard]] void* symbol(const char* name) const noexcept;

  // The export `name`, or the loader's words for its absence: "GetProcAddress failed" on
  // Windows, "dlsym failed: {}" on POSIX, with the same ending when the system gives no cause.
  [[nodiscard]] std::expected<void*, std::string> require(const char* name) const;

  // A typed function pointer for `symbol`, null when missing.
  template <class Fn>
  [[nodiscard]] Fn function(const char* name) const noexcept {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  explicit DynamicLibrary(void* handle) noexcept : handle_(handle) {}
  void close() noexcept;

  void* handle_ = nullptr;
};

// The file name under which the NVIDIA management library is installed on this system:
// "nvml.dll" on Windows, "libnvidia-ml.so.1" on Linux.
[[nodiscard]] std::string nvml_library_name();
// The OpenCL runtime (ICD loader): "OpenCL.dll" on Windows, "libOpenCL.so.1" on Linux.
[[nodiscard]] std::string opencl_library_name();
// The CUDA driver: "nvcuda.dll" on Windows, "libcuda.so.1" on Linux.
[[nodiscard]] std::string cuda_library_name();

}  // namespace platform
