#pragma once
// Which addresses the page may hand to the desktop's default handler: one that begins with
// "mailto:" or "tel:" followed by a word character, or with "http://" or "https://" followed
// by a word character, and has at least one character more (not a line break). The scheme is
// compared exactly. Pure; any thread.

#include <string_view>

namespace gui::app {

[[nodiscard]] bool may_open_address(std::string_view address) noexcept;

}  // namespace gui::app
