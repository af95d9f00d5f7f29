// POSIX form of run-time library loading, on dlopen.
#include <dlfcn.h>

#include <utility>

#include "platform/dynlib.hpp"

namespace platform {

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::string& name) {
  // RTLD_LOCAL: the library's symbols must not satisfy anyone else's references.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* cause = ::dlerror();
    return std::unexpected("cannot load " + name + ": " +
                           (cause != nullptr ? std::string(cause) : std::string("unknown error")));
  }
  return DynamicLibrary(handle);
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
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
  if (handle_ == nullptr || name == nullptr) {
    return nullptr;
  }
  return ::dlsym(handle_, name);
}

std::string nvml_library_name() {
  return "libnvidia-ml.so.1";
}

}  // namespace platform
