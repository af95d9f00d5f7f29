// Ownership of a loaded library and its error text; the loader calls are in dynlib_posix.cpp
// and dynlib_win.cpp.
#include "platform/dynlib.hpp"

#include <utility>

#include "platform/dynlib_os.hpp"

namespace platform {

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::string& name) {
  auto handle = os::load_library(name);
  if (!handle) {
    return std::unexpected("cannot load " + name + ": " + handle.error());
  }
  return DynamicLibrary(*handle);
}

std::expected<DynamicLibrary, std::string> DynamicLibrary::load(const std::string& name) {
  auto handle = os::load_library_plain(name);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  return DynamicLibrary(*handle);
}

std::expected<void*, std::string> DynamicLibrary::require(const char* name) const {
  return os::require_symbol(handle_, name);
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
    os::unload_library(handle_);
    handle_ = nullptr;
  }
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
  if (handle_ == nullptr || name == nullptr) {
    return nullptr;
  }
  return os::library_symbol(handle_, name);
}

}  // namespace platform
