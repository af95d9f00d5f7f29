#include "app/open_rule.hpp"

#include <array>

namespace gui::app {

namespace {

bool is_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool may_open_address(std::string_view address) noexcept {
  constexpr std::array<std::string_view, 4> prefixes = {"mailto:", "tel:", "http://", "https://"};
  for (const std::string_view prefix : prefixes) {
    if (!address.starts_with(prefix)) {
      continue;
    }
    const std::string_view rest = address.substr(prefix.size());
    // A word character, then one more character: a second word character continues the word,
    // anything else but a line break is the "one more".
    return rest.size() >= 2 && is_word(rest[0]) && rest[1] != '\n';
  }
  return false;
}

}  // namespace gui::app
