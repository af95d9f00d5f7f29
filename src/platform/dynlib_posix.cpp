// POSIX form of run-time library loading, on dlopen.
#include <dlfcn.h>

#include "platform/dynlib.hpp"
#include "platform/dynlib_os.hpp"

namespace platform {

std::expected<void*, std::string> os::load_library(const std::string& name) {
  // RTLD_LOCAL: the library's symbols must not satisfy anyone else's references.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* cause = ::dlerror();
    return std::unexpected(cause != nullptr ? std::string(cause) : std::string("unknown error"));
  }
  return handle;
}

void os::unload_library(void* handle) noexcept {
  ::dlclose(handle);
}

void* os::library_symbol(void* handle, const char* name) noexcept {
  return ::dlsym(handle, name);
}

std::string nvml_library_name() {
  return "libnvidia-ml.so.1";
}

}  // namespace platform
