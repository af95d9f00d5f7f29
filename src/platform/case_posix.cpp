// POSIX form of Unicode lower-casing, through the C library's wide characters in C.UTF-8.
#include <locale.h>
#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>

#include "platform/case.hpp"

namespace platform {

std::string lower_case(std::string_view utf8) {
  // Made once and kept: a locale object is read-only and may be used by any thread.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(utf8.size());
  if (utf8_locale == locale_t{}) {
    for (const char c : utf8) {  // without the locale, ASCII letters only
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
  }
  const locale_t previous = uselocale(utf8_locale);
  std::mbstate_t in_state{};
  std::size_t i = 0;
  while (i < utf8.size()) {
    wchar_t wide = 0;
    const std::size_t n = std::mbrtowc(&wide, utf8.data() + i, utf8.size() - i, &in_state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      out += utf8[i];  // not a character: kept, and decoding starts afresh after it
      in_state = std::mbstate_t{};
      ++i;
      continue;
    }
    char bytes[MB_LEN_MAX];
    std::mbstate_t out_state{};
    const std::size_t m =
        std::wcrtomb(bytes, static_cast<wchar_t>(std::towlower(wide)), &out_state);
    if (m == static_cast<std::size_t>(-1)) {
      out.append(utf8.data() + i, n);
    } else {
      out.append(bytes, m);
    }
    i += n;
  }
  uselocale(previous);
  return out;
}

}  // namespace platform
