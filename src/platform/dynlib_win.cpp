// Win32 form of run-time library loading, on LoadLibraryExW.
#include <windows.h>

#include <utility>

#include "platform/dynlib.hpp"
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

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::string& name) {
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
    return std::unexpected("cannot load " + name + ": " + win::error_text(error));
  }
  return DynamicLibrary(static_cast<void*>(module));
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  close();
}

void DynamicLibrary::close() noexcept {
  if (handle_ != nullptr) {
    FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
  if (handle_ == nullptr || name == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string nvml_library_name() {
  return "nvml.dll";
}

}  // namespace platform
