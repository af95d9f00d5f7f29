// POSIX form of the desktop application's file services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/handles_posix.hpp"

namespace platform {

const std::string_view EXECUTABLE_SUFFIX = "";

namespace {

using posix::errno_text;

using posix::Fd;

std::string not_regular_text(mode_t mode) {
  const char* what = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a named pipe"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "something else";
  return std::string("not a regular file but ") + what;
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(error.message());
  }
  return path;
}

std::expected<std::filesystem::path, std::string> local_app_data_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && std::filesystem::path(config).is_absolute()) {
    return std::filesystem::path(config);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
    return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is an absolute path"));
  }
  return std::filesystem::path(home) / ".config";
}

std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  const auto too_large = [&] {
    return std::unexpected(
        ReadError{false, "larger than " + std::to_string(max_bytes) + " bytes", false, true});
  };
  const auto failed = [](int error) {
    return std::unexpected(ReadError{error == ENOENT || error == ENOTDIR, errno_text(error)});
  };
  // What is not a regular file is not even opened (opening a device may act on it) ...
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(ReadError{false, not_regular_text(status.st_mode), true});
  }
  // ... and what is opened is looked at again, as it may have been replaced meanwhile;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return failed(errno);
  }
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(ReadError{false, errno_text(errno)});
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(ReadError{false, not_regular_text(status.st_mode), true});
  }
  if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) {
    return too_large();
  }
  // A regular file is read in the ordinary blocking way.
  if (::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) {
    return std::unexpected(ReadError{false, errno_text(errno)});
  }
  // One byte past the bound tells a file that grew since.
  std::string content;
  char buffer[16384];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - content.size() + 1);
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
      if (content.size() > max_bytes) {
        return too_large();
      }
    } else if (got == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(ReadError{false, errno_text(errno)});
    }
  }
}

std::expected<OutputFile, std::string> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(errno_text(errno));
  }
  return OutputFile(fd);
}

std::expected<void, std::string> OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> OutputFile::flush_to_device() {
  if (::fsync(static_cast<int>(handle_)) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  if (handle_ < 0) {
    return {};
  }
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(errno_text(errno));
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

unsigned long current_process_id() noexcept {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace platform
