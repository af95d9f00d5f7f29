// POSIX form of the processor sensor: the kernel's sysfs, no WMI; and a child process run for
// its output with a time limit, on posix_spawn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cpu_sensor.hpp"
#include "platform/handles_posix.hpp"

extern char** environ;

namespace platform {

namespace {

using posix::Fd;
using posix::SpawnActions;

// Appends what can be read now (up to `max_output` bytes kept); false at end of file or error.
bool read_available(int fd, std::string& out, std::size_t max_output) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      const std::size_t room = out.size() < max_output ? max_output - out.size() : 0;
      const auto n = static_cast<std::size_t>(got);
      out.append(buffer, n < room ? n : room);
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

std::optional<std::string> sysfs_root() {
  return std::string("/sys");
}

std::optional<std::string> query_wmi_cpu_temperature(std::chrono::milliseconds /*time_limit*/) {
  return std::nullopt;
}

std::optional<std::string> run_for_output(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds time_limit,
                                          std::size_t max_output) {
  if (program.empty()) {
    return std::nullopt;
  }
  // Close-on-exec: the ends must not leak into children other threads start meanwhile; the
  // spawn's dup2 gives the child its own inheritable copy.
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  SpawnActions actions;
  if (!actions.ok() ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) !=
          0) {
    return std::nullopt;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  write_end.reset();  // the child holds the only writing end now
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time_limit;
  std::string output;
  bool pipe_open = true;
  for (;;) {
    if (pipe_open) {
      pipe_open = read_available(read_end.get(), output, max_output);
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      if (pipe_open) {
        read_available(read_end.get(), output, max_output);  // written just before it ended
      }
      return output;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    // Wake for output, or after a short while to look at the child and the clock again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd watch{read_end.get(), POLLIN, 0};
    ::poll(&watch, pipe_open ? 1 : 0, static_cast<int>(left.count() < 20 ? left.count() : 20));
  }
}

}  // namespace platform
