#pragma once
// A cell filled once, by the first caller, with a value or the error text of building it; it
// never changes afterwards and a failure is never retried. Callers on other threads during the
// build wait for it and then see the same result. Holds the GPU runtimes' entry-point tables.

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace backend {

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
