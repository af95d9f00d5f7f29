// POSIX form: posix_spawn into a new session; the standard descriptors are inherited as they are.
#include <spawn.h>

#include <vector>

#include "output_holder.hpp"
#include "platform/handles_posix.hpp"

extern char** environ;

std::expected<void, std::string> start_output_holder(const std::filesystem::path& program,
                                                     const std::filesystem::path& release) {
  platform::posix::SpawnAttributes attributes;
  if (!attributes.ok() || ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID) != 0) {
    return std::unexpected(std::string("spawn attributes"));
  }
  std::string path = program.string();
  std::string hold = "--hold";
  std::string file = release.string();
  std::vector<char*> argv{path.data(), hold.data(), file.data(), nullptr};
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (error != 0) {
    return std::unexpected(platform::posix::errno_text(error));
  }
  return {};  // never waited for: it outlives its parent
}
