#pragma once
// Text helpers shared by the Win32 forms of the platform layer: UTF-8 <-> UTF-16 and the
// system's error texts. Pure functions, callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win {

// Invalid input (unpaired surrogates, bad UTF-8) becomes U+FFFD instead of failing.
[[nodiscard]] std::string to_utf8(std::wstring_view text);
[[nodiscard]] std::wstring to_utf16(std::string_view text);

// The system's message for an error code (GetLastError, WSAGetLastError), trimmed, followed by
// " (os error N)"; just "os error N" when the system has no message for it.
[[nodiscard]] std::string error_text(std::uint32_t code);

}  // namespace platform::win
