#include "app/languages.hpp"

#include <algorithm>

namespace gui::app {

namespace {

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::vector<std::string> language_tags(std::span<const std::string_view> names) {
  std::vector<std::string> tags;
  for (std::string_view name : names) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
      continue;
    }
    std::string tag(name);
    std::ranges::replace(tag, '_', '-');
    if (!std::ranges::all_of(tag, is_tag_char) || tag.front() == '-' || tag.back() == '-') {
      continue;
    }
    if (std::ranges::find(tags, tag) == tags.end()) {
      tags.push_back(std::move(tag));
    }
  }
  return tags;
}

}  // namespace gui::app
