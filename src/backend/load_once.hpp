#pragma once
// Loading a GPU runtime's library once per process: the first of its names that loads, and a
// cell filled once, by the first caller, with the entry-point table or the error text of
// building it. The cell never changes afterwards and a failure is never retried; callers on
// other threads during the build wait for it and then see the same result.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dynlib.hpp"

namespace backend {

// The first of `names` that loads (platform::DynamicLibrary::load), or "{} (tried {}) - last
// error: {}" with `nothing_found`, the names joined by ", ", and the last name, a colon and the
// loader's words.
[[nodiscard]] std::expected<platform::DynamicLibrary, std::string> load_first(
    const std::vector<std::string>& names, std::string_view nothing_found);

template <class T>
class LoadOnce {
 public:
  // The cell's result, built by `build` (() -> std::expected<T, std::string>) on first use.
  template <class Build>
  [[nodiscard]] const std::expected<T, std::string>& get(Build&& build) {
    std::call_once(once_, [&] { value_.emplace(build()); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::optional<std::expected<T, std::string>> value_;
};

}  // namespace backend
