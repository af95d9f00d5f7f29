// The first library of a list of names that loads.
#include "backend/load_once.hpp"

namespace backend {

std::expected<platform::DynamicLibrary, std::string> load_first(
    const std::vector<std::string>& names, std::string_view nothing_found) {
  std::string tried;
  std::string last_error;
  for (const auto& name : names) {
    tried += (tried.empty() ? "" : ", ") + name;
    auto library = platform::DynamicLibrary::load(name);
    if (library) {
      return std::move(*library);
    }
    last_error = name + ": " + library.error();
  }
  return std::unexpected(std::string(nothing_found) + " (tried " + tried +
                         ") - last error: " + last_error);
}

}  // namespace backend
