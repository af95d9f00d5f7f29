#pragma once
// The loader calls behind dynlib.hpp, one per system (dynlib_posix.cpp, dynlib_win.cpp); used
// only by dynlib.cpp, which holds the ownership and the error text. Any thread may call.

#include <expected>
#include <string>

namespace platform::os {

// Loads the library `name` (UTF-8): its handle, or the system's cause when it cannot.
[[nodiscard]] std::expected<void*, std::string> load_library(const std::string& name);
// The same load; the error is the loader call's own words ("LoadLibraryExW failed",
// "dlopen failed: {}"), see DynamicLibrary::load.
[[nodiscard]] std::expected<void*, std::string> load_library_plain(const std::string& name);
// The export `name`, or the lookup call's words ("GetProcAddress failed", "dlsym failed: {}").
[[nodiscard]] std::expected<void*, std::string> require_symbol(void* handle, const char* name);
// Unloads a handle from load_library().
void unload_library(void* handle) noexcept;
// The address of the export `name` of a loaded library; null when it has none.
[[nodiscard]] void* library_symbol(void* handle, const char* name) noexcept;

}  // namespace platform::os
