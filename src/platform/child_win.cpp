// Win32 form of the child-process facility: CreateProcessW without a console window, with an
// explicit list of the three inherited pipe ends, and TerminateProcess(h, 1) as the kill.
#include <windows.h>

#include "platform/child_os.hpp"
#include "platform/handles_win.hpp"
#include "platform/text_win.hpp"

namespace platform::os {

class ChildProcess {
 public:
  ChildProcess(HANDLE process, DWORD id) : process_(process), id_(id) {}
  [[nodiscard]] HANDLE get() const noexcept { return process_.get(); }
  [[nodiscard]] DWORD id() const noexcept { return id_; }

 private:
  win::Handle process_;
  DWORD id_;
};

namespace {

std::string last_error() {
  return win::error_text(GetLastError());
}

HANDLE handle_of(PipeHandle pipe) {
  return reinterpret_cast<HANDLE>(pipe);
}

PipeHandle pipe_of(HANDLE handle) {
  return reinterpret_cast<PipeHandle>(handle);
}

}  // namespace

std::expected<StartedProcess, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // The child's ends are inheritable, the parent's are not.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write;
  if (!CreatePipe(stdin_read.out(), stdin_write.out(), &inherit, 0) ||
      !SetHandleInformation(stdin_write.get(), HANDLE_FLAG_INHERIT, 0) ||
      !CreatePipe(stdout_read.out(), stdout_write.out(), &inherit, 0) ||
      !SetHandleInformation(stdout_read.get(), HANDLE_FLAG_INHERIT, 0) ||
      !CreatePipe(stderr_read.out(), stderr_write.out(), &inherit, 0) ||
      !SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(last_error());
  }
  auto started_process = win::start_with_std_handles(program.native(), arguments, stdin_read.get(),
                                                     stdout_write.get(), stderr_write.get());
  if (!started_process) {
    return std::unexpected(std::move(started_process.error()));
  }
  const PROCESS_INFORMATION& info = *started_process;
  const win::Handle thread(info.hThread);
  StartedProcess started;
  started.process = std::make_shared<ChildProcess>(info.hProcess, info.dwProcessId);
  started.stdin_write = pipe_of(stdin_write.release());
  started.stdout_read = pipe_of(stdout_read.release());
  started.stderr_read = pipe_of(stderr_read.release());
  return started;  // the child's ends close here: the child holds the only copies now
}

std::expected<std::size_t, std::string> read_pipe(PipeHandle pipe, char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = size > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<DWORD>(size);
  if (!ReadFile(handle_of(pipe), buffer, want, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) {
      return 0;
    }
    return std::unexpected(win::error_text(error));
  }
  return got;
}

void close_pipe(PipeHandle pipe) noexcept {
  if (pipe != NO_PIPE && pipe != 0) {
    CloseHandle(handle_of(pipe));
  }
}

std::expected<ChildExit, std::string> wait_process(ChildProcess& process) {
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return std::unexpected(last_error());
  }
  return ChildExit{static_cast<int>(code), std::nullopt};
}

std::expected<void, std::string> kill_process(ChildProcess& process) {
  if (TerminateProcess(process.get(), 1)) {
    return {};
  }
  const DWORD error = GetLastError();
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) {
    return {};  // it had ended already
  }
  return std::unexpected(win::error_text(error));
}

std::uint64_t process_id(const ChildProcess& process) noexcept {
  return process.id();
}

}  // namespace platform::os

namespace platform {

// Windows ends no process by a signal; the name is only for a number from elsewhere.
std::string signal_name(int signal) {
  return "signal " + std::to_string(signal);
}

}  // namespace platform
