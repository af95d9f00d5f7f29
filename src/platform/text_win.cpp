#include "platform/text_win.hpp"

#include <windows.h>

#include "platform/argument_quoting.hpp"

namespace platform::win {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 | (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 | (c & 0x3FF)));
  }
}

// Decodes the sequence at text[i]: the code point and its length, or length 0 when ill-formed.
// Surrogate code points (ED A0..BF xx) are accepted: they are how to_utf8 writes lone units.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char b = byte(0);
  if (b < 0x80) {
    return {b, 1};
  }
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((b & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    const char32_t c = ((b & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return c >= 0x800 ? std::pair{c, std::size_t{3}} : std::pair{char32_t{0}, std::size_t{0}};
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t c =
        ((b & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    return c >= 0x10000 && c <= 0x10FFFF ? std::pair{c, std::size_t{4}}
                                         : std::pair{char32_t{0}, std::size_t{0}};
  }
  return {0, 0};
}

std::optional<std::wstring> convert(std::string_view text, bool exact) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = decode(text, i);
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
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit);  // a lone surrogate too, in its three-byte form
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
