#pragma once
// Files built into the executable by the embedding step (embed.cmake): the page files, their
// content security policy, the bridge script and the window icon. The bytes are static and
// read-only; any thread may read them at any time.

#include <cstdint>
#include <span>
#include <string_view>

namespace gui::app {

struct EmbeddedFile {
  std::string_view key;  // "/index.html", "/fonts/figtree-latin-400-normal.woff2", ...
  std::span<const std::uint8_t> bytes;
};

// The page's files under their keys, sorted by key.
[[nodiscard]] std::span<const EmbeddedFile> embedded_page_files() noexcept;

// The content security policy the pages are served with, as the build configured it.
[[nodiscard]] std::string_view embedded_policy() noexcept;

// The script the window injects into every page before the page's own scripts run, with the
// application's version filled in.
[[nodiscard]] std::string_view embedded_bridge_script() noexcept;

// The window icon: a 256 x 256 PNG, the largest image of icons/icon.ico.
[[nodiscard]] std::span<const std::uint8_t> embedded_window_icon() noexcept;

}  // namespace gui::app
