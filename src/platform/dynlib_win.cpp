// Win32 form of run-time library loading, on LoadLibraryExW.
#include <windows.h>

#include "platform/dynlib.hpp"
#include "platform/dynlib_os.hpp"
#include "platform/text_win.hpp"

namespace platform {

namespace {

// Suppresses the system's "missing disk" and critical-error dialogs on this thread while a
// library loads, and puts the previous mode back.
class QuietErrorMode {
 public:
  QuietErrorMode() noexcept {
    if (!SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_)) {
      restore_ = false;
    }
  }
  QuietErrorMode(const QuietErrorMode&) = delete;
  QuietErrorMode& operator=(const QuietErrorMode&) = delete;
  ~QuietErrorMode() {
    if (restore_) {
      SetThreadErrorMode(previous_, nullptr);
    }
  }

 private:
  DWORD previous_ = 0;
  bool restore_ = true;
};

// Loads with the process's default search (flags 0, which start-up restricts to the safe
// folders) and the error dialogs off; `error` is the system's code of a failure, 0 when none.
HMODULE load_quietly(const std::string& name, DWORD& error) {
  const std::wstring wide = win::to_utf16(name);
  const QuietErrorMode quiet;
  SetLastError(0);
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, 0);
  error = module == nullptr ? GetLastError() : 0;
  return module;
}

}  // namespace

std::expected<void*, std::string> os::load_library(const std::string& name) {
  DWORD error = 0;
  HMODULE module = load_quietly(name, error);
  if (module == nullptr) {
    return std::unexpected(win::error_text(error));
  }
  return static_cast<void*>(module);
}

namespace {

std::string loader_words(const char* call, DWORD error) {
  return std::string(call) +
         (error == 0 ? " failed, but system did not report the error" : " failed");
}

}  // namespace

std::expected<void*, std::string> os::load_library_plain(const std::string& name) {
  DWORD error = 0;
  HMODULE module = load_quietly(name, error);
  if (module == nullptr) {
    return std::unexpected(loader_words("LoadLibraryExW", error));
  }
  return static_cast<void*>(module);
}

std::expected<void*, std::string> os::require_symbol(void* handle, const char* name) {
  SetLastError(0);
  FARPROC address =
      handle != nullptr ? GetProcAddress(static_cast<HMODULE>(handle), name) : nullptr;
  if (address == nullptr) {
    return std::unexpected(loader_words("GetProcAddress", GetLastError()));
  }
  return reinterpret_cast<void*>(address);
}

void os::unload_library(void* handle) noexcept {
  FreeLibrary(static_cast<HMODULE>(handle));
}

void* os::library_symbol(void* handle, const char* name) noexcept {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

std::string nvml_library_name() {
  return "nvml.dll";
}

std::string opencl_library_name() {
  return "OpenCL.dll";
}

std::string cuda_library_name() {
  return "nvcuda.dll";
}

}  // namespace platform
