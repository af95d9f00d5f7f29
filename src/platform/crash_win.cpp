// Win32 form of the crash report: the process's unhandled-exception filter. It runs on the
// faulting thread in a process whose state is unknown, so it keeps everything on its stack and
// calls only GetModuleHandleExW, GetModuleFileNameW, GetStdHandle and WriteFile.
#include <windows.h>

#include <cstdint>

#include "crash/crash.hpp"
#include "platform/crash.hpp"

namespace crash::imp {

// Writes the crash line and lets the system's default handling end the process.
LONG WINAPI filter(EXCEPTION_POINTERS* pointers) {
  crash::Line line;
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  if (record == nullptr) {
    crash::build_exception_line(line, nullptr, nullptr);
  } else {
    crash::ExceptionFacts facts;
    facts.code = static_cast<std::uint32_t>(record->ExceptionCode);
    facts.parameter_count = record->NumberParameters;
    for (DWORD i = 0; i < 2 && i < record->NumberParameters; ++i) {
      facts.parameters[i] = static_cast<std::uint64_t>(record->ExceptionInformation[i]);
    }
    facts.address = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);

    HMODULE module = nullptr;
    wchar_t path[260] = {};
    char name[260] = {};
    crash::Module found;
    const DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    const bool in_module =
        GetModuleHandleExW(flags, static_cast<LPCWSTR>(record->ExceptionAddress), &module) &&
        module != nullptr;
    if (in_module) {
      DWORD length = GetModuleFileNameW(module, path, 260);
      length = length > 260 ? 260 : length;
      found.file_name = std::string_view(
          name, crash::ascii_file_name<wchar_t>(path, length, L'\\', name, sizeof name));
      found.base = reinterpret_cast<std::uintptr_t>(module);
    }
    crash::build_exception_line(line, &facts, in_module ? &found : nullptr);
  }

  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace crash::imp

namespace platform {

void install_crash_report() {
  SetUnhandledExceptionFilter(&crash::imp::filter);
}

// Windows keeps stack in reserve for reporting a stack overflow on every thread.
ThreadCrashStack::ThreadCrashStack() = default;
ThreadCrashStack::~ThreadCrashStack() = default;

}  // namespace platform
