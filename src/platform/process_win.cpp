// Win32 form of the process services. Texts cross the interface as UTF-8 and the system's
// wide-character forms are used underneath (command line, environment, console output).
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/process.hpp"
#include "platform/process_os.hpp"
#include "platform/text_win.hpp"

namespace platform {

namespace {

// SetThreadDescription exists from Windows 10 1607 on; looked up so that older systems (and
// older Wine) still start the miner, with unnamed threads.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFn set_thread_description() {
  static const SetThreadDescriptionFn fn = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
                                   GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return fn;
}

DWORD WINAPI run_detached(void* parameter) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  (*body)();
  return 0;
}

}  // namespace

std::expected<void, std::string> os::start_detached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const HANDLE thread = CreateThread(nullptr, 0, &run_detached, owned.get(), 0, nullptr);
  if (thread == nullptr) {
    return std::unexpected(win::error_text(GetLastError()));
  }
  owned.release();  // the new thread owns it now
  CloseHandle(thread);
  return {};
}

void os::write_whole(StdStream which, std::string_view bytes) {
  // Looked up on every write: a process started without a console (the desktop application
  // starts the miner so) may have no handle at all, and then the output is lost.
  const HANDLE handle =
      GetStdHandle(which == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 whatever its code page, so text keeps its characters there.
    const std::wstring wide = win::to_utf16(bytes);
    const wchar_t* data = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16384));
      if (!WriteConsoleW(handle, data, chunk, &written, nullptr) || written == 0) {
        return;
      }
      data += written;
      left -= written;
    }
    return;
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) {
      return;  // the reader is gone or the stream is broken: the output is lost, nothing more
    }
    data += written;
    left -= written;
  }
}

void os::name_this_thread(const std::string& name) {
  if (const auto describe = set_thread_description()) {
    describe(GetCurrentThread(), win::to_utf16(name).c_str());
  }
}

// Windows raises no signal for a write to a closed pipe (the write fails with
// ERROR_NO_DATA, which write_whole treats as lost output), so there is nothing to prepare.
void prepare_process() {}

void restrict_library_search_path() {
  // Only the application's folder, System32 and folders added explicitly: never the current
  // directory or PATH, from which a planted nvcuda.dll or OpenCL.dll could otherwise be loaded.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

std::vector<EnvEntry> environment_snapshot() {
  std::vector<EnvEntry> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) {
    return entries;
  }
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // Names of the hidden per-drive entries ("=C:=C:\work") begin with '='; the separator is
    // the first '=' after the name's first character.
    const auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) {
      entries.push_back({win::to_utf8(text), std::string()});
    } else {
      entries.push_back({win::to_utf8(text.substr(0, eq)), win::to_utf8(text.substr(eq + 1))});
    }
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = win::to_utf16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      // 0 is both "not set" and "set to the empty text"; only the error code tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return win::to_utf8(value);
    }
    value.resize(size);  // too small: size counts the terminating zero
  }
}

std::expected<void, std::string> set_env(const std::string& name, const std::string& value) {
  // A Windows variable holds UTF-16: bytes that are not text have no form there, and storing a
  // replacement character in their place would change the value behind the caller's back.
  const auto wide_name = win::to_utf16_exact(name);
  const auto wide_value = win::to_utf16_exact(value);
  if (!wide_name || !wide_value) {
    return std::unexpected("setting " + name + ": not valid UTF-8 text");
  }
  if (name.empty() || !SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) {
    return std::unexpected(
        "setting " + name + ": " +
        win::error_text(name.empty() ? ERROR_INVALID_PARAMETER : GetLastError()));
  }
  // The C runtime keeps its own copy, which getenv (and so the command-line parser) reads. It
  // cannot hold an empty value (such a variable reads as unset there), and its update of an
  // empty value removes the system's variable, so the system's is set once more afterwards.
  _wputenv((*wide_name + L"=" + *wide_value).c_str());
  if (wide_value->empty()) {
    SetEnvironmentVariableW(wide_name->c_str(), L"");
  }
  return {};
}

std::expected<void, std::string> unset_env(const std::string& name) {
  const auto wide_name = win::to_utf16_exact(name);
  if (!wide_name) {
    return std::unexpected("removing " + name + ": not valid UTF-8 text");
  }
  if (name.empty() || (!SetEnvironmentVariableW(wide_name->c_str(), nullptr) &&
                       GetLastError() != ERROR_ENVVAR_NOT_FOUND)) {
    return std::unexpected(
        "removing " + name + ": " +
        win::error_text(name.empty() ? ERROR_INVALID_PARAMETER : GetLastError()));
  }
  _wputenv((*wide_name + L"=").c_str());
  return {};
}

std::optional<std::vector<std::string>> os::system_command_line() {
  // The narrow argv is in the ANSI code page and has lost every character outside it; the
  // wide command line has them all.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(win::to_utf8(wide[i]));
  }
  LocalFree(wide);
  return args;
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0) {
    if (process_mask != 0) {
      return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
    // Both masks are 0 when the process's threads already span several processor groups: it
    // may then run on every group's processors.
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (all > 0) {
      return static_cast<unsigned>(all);
    }
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1U;
}

// std::system on Windows returns the command's exit code itself (or -1 when it could not run).
int system_exit_status(int raw) {
  return raw;
}

}  // namespace platform
