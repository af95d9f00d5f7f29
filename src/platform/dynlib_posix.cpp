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

namespace {

// dlerror's text for the call that just failed, after the call's own name.
std::string loader_words(const char* call) {
  const char* cause = ::dlerror();
  if (cause == nullptr) {
    return std::string(call) + " failed, but system did not report the error";
  }
  return std::string(call) + " failed: " + cause;
}

}  // namespace

std::expected<void*, std::string> os::load_library_plain(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(loader_words("dlopen"));
  }
  return handle;
}

std::expected<void*, std::string> os::require_symbol(void* handle, const char* name) {
  ::dlerror();  // a stale error must not be taken for this lookup's
  void* address = handle != nullptr ? ::dlsym(handle, name) : nullptr;
  if (address == nullptr) {
    return std::unexpected(loader_words("dlsym"));
  }
  return address;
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

std::string opencl_library_name() {
  return "libOpenCL.so.1";
}

std::string cuda_library_name() {
  return "libcuda.so.1";
}

}  // namespace platform
