#include "platform/text_win.hpp"

#include <windows.h>

#include "platform/argument_quoting.hpp"
#include "text/utf8.hpp"

namespace platform::win {
namespace {

void append_utf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 | (c & 0x3FF)));
  }
}

std::optional<std::wstring> convert(std::string_view text, bool exact) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = text::utf8_decode_surrogates_at(text, i, length);
    if (length == 0) {
      if (exact) {
        return std::nullopt;
      }
      out.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    append_utf16(out, c);
    i += length;
  }
  return out;
}

}  // namespace

std::string to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    text::append_utf8(out, unit);  // a lone surrogate too, in its three-byte form
  }
  return out;
}

std::wstring to_utf16(std::string_view text) {
  return *convert(text, false);
}

std::optional<std::wstring> to_utf16_exact(std::string_view text) {
  return convert(text, true);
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

std::wstring quote_argument(const std::wstring& argument) {
  return to_utf16(quote_windows_argument(to_utf8(argument)));
}

}  // namespace platform::win
