#pragma once
// Unicode white space (the White_Space property), as every text shown or compared is trimmed
// of it: device names, output lines, the application's fields. Pure functions, callable from
// any thread.

#include <string_view>

namespace text {

// True for the code points of the White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// `text` without white space at its ends. Meant for valid UTF-8; an invalid byte counts as
// U+FFFD, which is no white space, so trimming stops there.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace text
