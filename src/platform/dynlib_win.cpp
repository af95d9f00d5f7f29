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

}  // namespace

std::expected<void*, std::string> os::load_library(const std::string& name) {
  const std::wstring wide = win::to_utf16(name);
  HMODULE module = nullptr;
  DWORD error = 0;
  {
    const QuietErrorMode quiet;
    // Flags 0: the process's default search, which start-up restricts to the safe folders.
    module = LoadLibraryExW(wide.c_str(), nullptr, 0);
    if (module == nullptr) {
      error = GetLastError();
    }
  }
  if (module == nullptr) {
    return std::unexpected(win::error_text(error));
  }
  return static_cast<void*>(module);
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

}  // namespace platform
