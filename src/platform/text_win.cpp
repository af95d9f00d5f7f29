#include "platform/text_win.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace platform::win {

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  // Longer inputs than an int can count are cut; no text this process handles comes near.
  const int in = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 4));
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), in, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring to_utf16(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int in = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 2));
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
  if (size <= 0) {
    return {};
  }
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data(), size);
  return out;
}

std::string error_text(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view message(buffer, buffer != nullptr ? length : 0);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.remove_suffix(1);
  }
  std::string text = to_utf8(message);
  if (buffer != nullptr) {
    LocalFree(buffer);
  }
  const std::string number = "os error " + std::to_string(code);
  return text.empty() ? number : text + " (" + number + ")";
}

}  // namespace platform::win
