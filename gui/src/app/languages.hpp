#pragma once
// The web view's preferred languages from the user's locale, so the page formats numbers as
// the user reads them. Pure; any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gui::app {

// Turns POSIX locale names in order of preference ("de_DE.UTF-8", "de_DE@euro", "de", "C")
// into language tags ("de-DE", "de"): the codeset and modifier are dropped, "_" becomes "-",
// "C" and "POSIX" and anything that is not letters, digits and separators are left out, and
// each tag appears once, where it came first. Empty when no name names a language.
[[nodiscard]] std::vector<std::string> language_tags(std::span<const std::string_view> names);

}  // namespace gui::app
