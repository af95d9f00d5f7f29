// POSIX form of the process services.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/crash.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace platform {

namespace {

// One lock per stream: a line is written whole while it is held.
std::mutex& stream_lock(int fd) {
  static std::mutex out;
  static std::mutex err;
  return fd == STDOUT_FILENO ? out : err;
}

void write_all(int fd, std::string_view bytes) {
  std::lock_guard lock(stream_lock(fd));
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

std::string errno_text(int code) {
  return std::system_category().message(code);
}

}  // namespace

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
}

void install_crash_filter() {
  install_crash_report();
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

std::vector<std::string> command_line(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return args;
}

unsigned logical_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

void write_stdout(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) {
  write_all(STDERR_FILENO, bytes);
}

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::expected<void, std::string> start_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() {
      const ThreadCrashStack crash_stack;  // a stack overflow here is reported too
      if (!name.empty()) {
        // The kernel keeps 15 bytes of a thread name.
        const std::string shown = name.substr(0, 15);
        ::pthread_setname_np(::pthread_self(), shown.c_str());
      }
      const std::string label = name.empty() ? std::string("unnamed") : name;
      try {
        body();
      } catch (const std::exception& error) {
        write_stderr("kyv-miner: thread '" + label + "' stopped: " + error.what() + "\n");
      } catch (...) {
        write_stderr("kyv-miner: thread '" + label + "' stopped: unknown error\n");
      }
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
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
