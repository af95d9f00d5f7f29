#include "app/config.hpp"

#include "text/ascii_case.hpp"

namespace gui::app {

bool is_page_uri(std::string_view uri) {
  if (uri.size() < PAGE_ORIGIN.size() ||
      !text::equal_ignoring_ascii_case(uri.substr(0, PAGE_ORIGIN.size()), PAGE_ORIGIN)) {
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
