// POSIX form of the child-process facility: posix_spawn with close-on-exec pipes, and a kill
// that cannot reach a reused process id, because the process is reaped only after the waiter
// has marked it gone under the same lock that the kill takes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/child_os.hpp"
#include "platform/handles_posix.hpp"

extern char** environ;

namespace platform::os {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  std::expected<ChildExit, std::string> wait();
  std::expected<void, std::string> kill();
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;  // the id may belong to another process from here on
  bool killed_ = false;
};

namespace {

using posix::errno_text;

struct PipePair {
  int read = -1;
  int write = -1;
};

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::expected<ChildExit, std::string> ChildProcess::wait() {
  // Wait without reaping first: until the mark is set, the id stays this process's zombie.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return std::unexpected(errno_text(errno));
    }
  }
  bool killed = false;
  {
    std::lock_guard lock(mutex_);
    reaped_ = true;
    killed = killed_;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(errno_text(errno));
    }
  }
  if (WIFEXITED(status)) {
    return ChildExit{WEXITSTATUS(status), std::nullopt};
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && killed) {
    return ChildExit{1, std::nullopt};  // the stop, reported as Windows reports TerminateProcess
  }
  if (WIFSIGNALED(status)) {
    return ChildExit{std::nullopt, WTERMSIG(status)};
  }
  return ChildExit{};
}

std::expected<void, std::string> ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (reaped_) {
    return {};
  }
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(errno_text(errno));
  }
  killed_ = true;
  return {};
}

std::expected<StartedProcess, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // Close-on-exec everywhere: no end may leak into a child that another thread starts, and the
  // spawn's dup2 gives this child its own inheritable copies.
  PipePair pipes[3];
  auto close_all = [&] {
    for (PipePair& pair : pipes) {
      close_fd(pair.read);
      close_fd(pair.write);
    }
  };
  for (PipePair& pair : pipes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      const int error = errno;
      close_all();
      return std::unexpected(errno_text(error));
    }
    pair = {ends[0], ends[1]};
  }
  posix::SpawnActions actions;
  posix::SpawnAttributes attributes;
  sigset_t no_signals;
  sigset_t default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);  // ignored here, default for the child
  int error = !actions.ok() || !attributes.ok() ? ENOMEM : 0;
  if (error == 0) {
    error = ::posix_spawn_file_actions_adddup2(actions.get(), pipes[0].read, STDIN_FILENO);
  }
  if (error == 0) {
    error = ::posix_spawn_file_actions_adddup2(actions.get(), pipes[1].write, STDOUT_FILENO);
  }
  if (error == 0) {
    error = ::posix_spawn_file_actions_adddup2(actions.get(), pipes[2].write, STDERR_FILENO);
  }
  if (error == 0) {
    // Whatever the window toolkit left open without close-on-exec stays out too.
    error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  }
  if (error == 0) {
    error = ::posix_spawnattr_setflags(attributes.get(),
                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error == 0) {
    error = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  }
  if (error == 0) {
    error = ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
  }
  if (error != 0) {
    close_all();
    return std::unexpected(errno_text(error));
  }
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  error = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  close_fd(pipes[0].read);
  close_fd(pipes[1].write);
  close_fd(pipes[2].write);
  if (error != 0) {
    close_all();
    return std::unexpected(errno_text(error));
  }
  StartedProcess started;
  started.process = std::make_shared<ChildProcess>(pid);
  started.stdin_write = pipes[0].write;
  started.stdout_read = pipes[1].read;
  started.stderr_read = pipes[2].read;
  return started;
}

std::expected<std::size_t, std::string> read_pipe(PipeHandle pipe, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(pipe), buffer, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(errno_text(errno));
    }
  }
}

void close_pipe(PipeHandle pipe) noexcept {
  if (pipe >= 0) {
    ::close(static_cast<int>(pipe));
  }
}

std::expected<ChildExit, std::string> wait_process(ChildProcess& process) {
  return process.wait();
}

std::expected<void, std::string> kill_process(ChildProcess& process) {
  return process.kill();
}

std::uint64_t process_id(const ChildProcess& process) noexcept {
  return static_cast<std::uint64_t>(process.pid());
}

}  // namespace platform::os

namespace platform {

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  if (abbreviation == nullptr) {
    return "signal " + std::to_string(signal);
  }
  return std::string("SIG") + abbreviation;
}

}  // namespace platform
