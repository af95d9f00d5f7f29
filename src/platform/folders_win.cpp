// Win32 form of the per-user folders.
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace platform {

std::optional<std::filesystem::path> user_state_folder() {
  if (const auto local = get_env("LOCALAPPDATA")) {
    return path_from_utf8(*local);
  }
  return std::nullopt;
}

}  // namespace platform
