#pragma once
// UTF-8 as this project reads it: well-formed means no overlong forms, no surrogates and nothing
// above U+10FFFF. Bytes from outside (a pool, a driver, a child process, a file) are made valid
// by replacing each maximal invalid subpart with one U+FFFD, the practice Unicode recommends.
// Pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// What starts at bytes[at] (at < bytes.size()): a well-formed character of `length` bytes, or
// (valid false) the maximal invalid subpart there, `length` >= 1 bytes, that one U+FFFD stands for.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
[[nodiscard]] Utf8Step utf8_step(std::string_view bytes, std::size_t at) noexcept;

// The code point of the well-formed character that starts at bytes[at]; U+FFFD when none does.
// `length` receives the bytes it covers, as utf8_step gives them.
[[nodiscard]] char32_t utf8_decode_at(std::string_view bytes, std::size_t at,
                                      std::size_t& length) noexcept;

// As utf8_decode_at, but a surrogate code point's three bytes (ED A0..BF xx) are read too: the
// form in which text from UTF-16 writes a lone unit (as append_utf8 does). `length` is 0 when no
// such sequence starts at bytes[at]; the value returned is then 0.
[[nodiscard]] char32_t utf8_decode_surrogates_at(std::string_view bytes, std::size_t at,
                                                 std::size_t& length) noexcept;

// Appends the UTF-8 form of `code_point` (at most U+10FFFF); a surrogate gets its three-byte form.
void append_utf8(std::string& out, char32_t code_point);

// `bytes` with every maximal invalid subpart replaced by U+FFFD; valid text comes back as is
// (NUL bytes included).
[[nodiscard]] std::string valid_utf8(std::string_view bytes);

// True for a byte that continues a sequence (10xxxxxx): no character starts there.
[[nodiscard]] constexpr bool is_utf8_continuation(char byte) noexcept {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// How many bytes the well-formed character that `byte` can begin has: 1 for ASCII, 2 for
// C2..DF, 3 for E0..EF, 4 for F0..F4; 0 for a byte that begins none (a continuation byte, C0,
// C1, F5..FF).
[[nodiscard]] constexpr std::size_t utf8_lead_length(char byte) noexcept {
  const auto b = static_cast<unsigned char>(byte);
  return b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
}

// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view bytes) noexcept;

}  // namespace text
