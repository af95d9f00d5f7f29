// POSIX form of the per-user folders, after the XDG base directory rules.
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace platform {

std::optional<std::filesystem::path> user_state_folder() {
  // A relative or empty XDG_STATE_HOME is to be ignored, as the XDG rules say.
  if (const auto state = get_env("XDG_STATE_HOME");
      state && !state->empty() && (*state)[0] == '/') {
    return path_from_utf8(*state);
  }
  if (const auto home = get_env("HOME"); home && !home->empty()) {
    return path_from_utf8(*home) / ".local" / "state";
  }
  return std::nullopt;
}

}  // namespace platform
