// POSIX form of the process services.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_os.hpp"

extern char** environ;

namespace platform {

namespace {

std::string errno_text(int code) {
  return std::system_category().message(code);
}

}  // namespace

void os::write_whole(StdStream which, std::string_view bytes) {
  const int fd = which == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the reader is gone or the stream is broken: the output is lost, nothing more
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void os::name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread name.
  const std::string shown = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shown.c_str());
}

std::expected<void, std::string> os::start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

std::optional<std::vector<std::string>> os::system_command_line() {
  return std::nullopt;  // argv holds the arguments' bytes as they were given
}

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
}

void restrict_library_search_path() {}

std::vector<EnvEntry> environment_snapshot() {
  std::vector<EnvEntry> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      entries.push_back({std::string(text), std::string()});
    } else {
      entries.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
    }
  }
  return entries;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::expected<void, std::string> set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return std::unexpected("setting " + name + ": " + errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    return std::unexpected("removing " + name + ": " + errno_text(errno));
  }
  return {};
}

unsigned usable_processors() {
  // A set narrower than the kernel's mask is refused with EINVAL: it grows until it fits.
  for (int width = 1024; width <= (1 << 20); width *= 2) {
    cpu_set_t* set = CPU_ALLOC(width);
    if (set == nullptr) {
      break;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(width);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    const int failure = errno;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) {
      return count > 0 ? static_cast<unsigned>(count) : 1U;
    }
    if (failure != EINVAL) {
      break;
    }
  }
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

int system_exit_status(int raw) {
  if (raw == -1) {
    return -1;
  }
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw);
  }
  return raw;
}

}  // namespace platform
