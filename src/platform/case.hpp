#pragma once
// Lower-casing UTF-8 text with the system's own Unicode case mapping: towlower in the C.UTF-8
// locale on POSIX (case_posix.cpp), LCMapStringEx with the invariant locale on Windows
// (case_win.cpp). Any thread.

#include <string>
#include <string_view>

namespace platform {

// The text with every character the system knows a lower-case form of mapped to it. Meant for
// valid UTF-8; what is not valid is kept on POSIX and replaced by U+FFFD on Windows.
[[nodiscard]] std::string lower_case(std::string_view utf8);

}  // namespace platform
