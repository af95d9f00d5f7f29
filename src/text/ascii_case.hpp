#pragma once
// Comparing names that only ASCII letters fold in: environment variable names, device names,
// the page's scheme and host. Pure, callable from any thread.

#include <string_view>

namespace text {

// True when `a` and `b` have the same bytes once A..Z are taken as a..z; every other byte
// (any byte of a multi-byte character among them) must be equal as it is.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace text
