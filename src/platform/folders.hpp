#pragma once
// Per-user folders and UTF-8 paths. A POSIX form lives in folders_posix.cpp, a Win32 form in
// folders_win.cpp. Any thread may call; the environment is only read.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Where a program keeps per-user state that is not meant for the user to edit: on Windows the
// local application-data folder (LOCALAPPDATA), on POSIX $XDG_STATE_HOME when it is an absolute
// path, else $HOME/.local/state. None when the environment names no such folder.
[[nodiscard]] std::optional<std::filesystem::path> user_state_folder();

// Paths to and from UTF-8 text, whatever the system's narrow encoding is.
[[nodiscard]] inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
[[nodiscard]] inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform
