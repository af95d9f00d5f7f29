// Win32 form of the processor sensor: the WMI thermal-zone query through Windows PowerShell,
// with a time limit, since a PowerShell that hangs would otherwise hold the caller for ever.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/cpu_sensor.hpp"
#include "platform/handles_win.hpp"
#include "platform/text_win.hpp"

namespace platform {

namespace {

using win::Handle;

constexpr wchar_t QUERY[] =
    L"(Get-CimInstance -Namespace root/wmi -ClassName MSAcpi_ThermalZoneTemperature "
    L"-ErrorAction SilentlyContinue | Select-Object -First 1).CurrentTemperature";

// PowerShell of the system folder. Taken from the system rather than from %SystemRoot%, so that
// the environment cannot choose which program the miner starts.
std::wstring powershell_path() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length > MAX_PATH) {
    return {};
  }
  std::wstring path(folder, length);
  if (!path.empty() && path.back() != L'\\') {
    path += L'\\';
  }
  return path + L"WindowsPowerShell\\v1.0\\powershell.exe";
}

// Moves what the pipe holds now into `out` (up to `max_output` bytes kept, the rest dropped so
// the child never blocks on a full pipe) without blocking; false once the pipe is closed.
bool drain_available(HANDLE pipe, std::string& out, std::size_t max_output) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      return false;
    }
    if (available == 0) {
      return true;
    }
    char buffer[1024];
    DWORD got = 0;
    const DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
    if (!ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) {
      return false;
    }
    const std::size_t room = out.size() < max_output ? max_output - out.size() : 0;
    out.append(buffer, got < room ? got : room);
  }
}

}  // namespace

std::optional<std::string> sysfs_root() {
  return std::nullopt;
}

std::optional<std::string> query_wmi_cpu_temperature(std::chrono::milliseconds time_limit) {
  const std::wstring program = powershell_path();
  if (program.empty()) {
    return std::nullopt;
  }
  return run_for_output(win::to_utf8(program),
                        {"-NoProfile", "-NonInteractive", "-Command", win::to_utf8(QUERY)},
                        time_limit);
}

std::optional<std::string> run_for_output(const std::string& program_utf8,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds time_limit,
                                          std::size_t max_output) {
  const auto program = win::to_utf16_exact(program_utf8);
  if (!program || program->empty()) {
    return std::nullopt;
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0) ||
      !SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
    return std::nullopt;
  }
  Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr));
  if (!null_device) {
    return std::nullopt;
  }

  const auto started = win::start_with_std_handles(*program, arguments, null_device.get(),
                                                   write_end.get(), null_device.get());
  if (!started) {
    return std::nullopt;
  }
  const PROCESS_INFORMATION& info = *started;
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  write_end.reset();  // the child holds the only writing end now

  std::string output;
  bool pipe_open = true;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(time_limit.count());
  for (;;) {
    if (pipe_open) {
      pipe_open = drain_available(read_end.get(), output, max_output);
    }
    if (WaitForSingleObject(process.get(), 20) == WAIT_OBJECT_0) {
      if (pipe_open) {
        drain_available(read_end.get(), output, max_output);  // written just before it ended
      }
      return output;
    }
    if (GetTickCount64() >= deadline) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 1000);
      return std::nullopt;
    }
  }
}

}  // namespace platform
