// Win32 form of Unicode lower-casing, with the invariant locale's mapping.
#include <windows.h>

#include "platform/case.hpp"
#include "platform/text_win.hpp"

namespace platform {

std::string lower_case(std::string_view utf8) {
  std::wstring wide = win::to_utf16(utf8);
  if (wide.empty()) {
    return std::string(utf8);
  }
  const int length = static_cast<int>(wide.size());
  std::wstring lower(wide.size(), L'\0');
  const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length,
                                    lower.data(), length, nullptr, nullptr, 0);
  if (written != length) {
    return std::string(utf8);
  }
  return win::to_utf8(lower);
}

}  // namespace platform
