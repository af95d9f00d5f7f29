#include "text/white_space.hpp"

#include <cstddef>

#include "text/utf8.hpp"

namespace text {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(utf8_decode_at(text, begin, length))) {
      break;
    }
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_utf8_continuation(text[start])) {
      --start;
    }
    std::size_t length = 0;
    // A character counts only when it ends exactly here: a stray continuation byte does not.
    if (!is_white_space(utf8_decode_at(text, start, length)) || start + length != end) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace text
