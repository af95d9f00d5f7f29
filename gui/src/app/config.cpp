#include "app/config.hpp"

#include <cstddef>

namespace gui::app {

namespace {

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_page_uri(std::string_view uri) {
  if (uri.size() < PAGE_ORIGIN.size() ||
      !equal_ascii_nocase(uri.substr(0, PAGE_ORIGIN.size()), PAGE_ORIGIN)) {
    return false;
  }
  // After the host only a path, a query or a fragment may follow: "kyv://app.evil" or
  // "kyv://app:80" or "kyv://app@x" name another place.
  const std::string_view rest = uri.substr(PAGE_ORIGIN.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string page_path(std::string_view uri) {
  if (!is_page_uri(uri)) {
    return {};
  }
  std::string_view rest = uri.substr(PAGE_ORIGIN.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

}  // namespace gui::app
