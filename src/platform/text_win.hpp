#pragma once
// Text helpers shared by the Win32 forms of the platform layer: UTF-8 <-> UTF-16 and the
// system's error texts. Pure functions, callable from any thread.
//
// Windows texts (command line, environment, file names) are UTF-16 that need not be valid: an
// unpaired surrogate can occur. to_utf8 keeps such a unit as its three-byte generalized UTF-8
// form (WTF-8), which is not valid UTF-8, so callers that check their input for valid text
// reject it instead of receiving a silently altered value; to_utf16 maps that form back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win {

[[nodiscard]] std::string to_utf8(std::wstring_view text);

// Ill-formed input becomes U+FFFD, one for each byte that starts no valid sequence.
[[nodiscard]] std::wstring to_utf16(std::string_view text);
// Nothing when the input is ill-formed (surrogates in three-byte form are accepted).
[[nodiscard]] std::optional<std::wstring> to_utf16_exact(std::string_view text);

// The system's message for an error code (GetLastError, WSAGetLastError), trimmed, followed by
// " (os error N)"; just "os error N" when the system has no message for it.
[[nodiscard]] std::string error_text(std::uint32_t code);

// One argument as the C runtime's command-line parser reads it back: quote_windows_argument
// (argument_quoting.hpp) on its UTF-16 form; a lone surrogate survives.
[[nodiscard]] std::wstring quote_argument(const std::wstring& argument);

}  // namespace platform::win
