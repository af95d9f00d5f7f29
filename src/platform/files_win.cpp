// Win32 form of the desktop application's file services.
#include <windows.h>
// After windows.h: the known-folder call and its ids.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/files.hpp"
#include "platform/handles_win.hpp"
#include "platform/text_win.hpp"

namespace platform {

const std::string_view EXECUTABLE_SUFFIX = ".exe";

namespace {

std::string last_error() {
  return win::error_text(GetLastError());
}

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

class KnownFolderText {
 public:
  KnownFolderText() = default;
  KnownFolderText(const KnownFolderText&) = delete;
  KnownFolderText& operator=(const KnownFolderText&) = delete;
  ~KnownFolderText() { CoTaskMemFree(text_); }
  PWSTR* out() noexcept { return &text_; }
  [[nodiscard]] const wchar_t* get() const noexcept { return text_; }

 private:
  PWSTR text_ = nullptr;
};

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return std::unexpected(last_error());
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) {
      return std::unexpected(std::string("the executable's path is too long"));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> local_app_data_folder() {
  KnownFolderText folder;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, folder.out());
  if (FAILED(result) || folder.get() == nullptr) {
    return std::unexpected(win::error_text(static_cast<std::uint32_t>(result)));
  }
  return std::filesystem::path(std::wstring(folder.get()));
}

std::string path_text(const std::filesystem::path& path) {
  return win::to_utf8(path.native());
}

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  const auto too_large = [&] {
    return std::unexpected(
        ReadError{false, "larger than " + std::to_string(max_bytes) + " bytes", false, true});
  };
  // Backup semantics let a folder open too, so that it is named below rather than refused as
  // "access denied"; opening never waits (a busy pipe fails at once).
  const win::Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                         error == ERROR_INVALID_DRIVE || error == ERROR_BAD_NETPATH ||
                         error == ERROR_BAD_NET_NAME;
    return std::unexpected(ReadError{missing, win::error_text(error)});
  }
  // Reading a pipe or a console would wait for its writer.
  const DWORD type = GetFileType(file.get());
  if (type != FILE_TYPE_DISK) {
    const char* what = type == FILE_TYPE_PIPE   ? "a named pipe"
                       : type == FILE_TYPE_CHAR ? "a device"
                                                : "something else";
    return std::unexpected(ReadError{false, std::string("not a regular file but ") + what, true});
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) {
    return std::unexpected(ReadError{false, last_error()});
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(ReadError{false, "not a regular file but a folder", true});
  }
  const std::uint64_t size =
      (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  if (size > max_bytes) {
    return too_large();
  }
  // One byte past the bound tells a file that grew since.
  std::string content;
  char buffer[16384];
  for (;;) {
    const auto want = static_cast<DWORD>(std::min(sizeof buffer, max_bytes - content.size() + 1));
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, want, &got, nullptr)) {
      return std::unexpected(ReadError{false, last_error()});
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer, got);
    if (content.size() > max_bytes) {
      return too_large();
    }
  }
}

std::expected<OutputFile, std::string> OutputFile::create(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(last_error());
  }
  return OutputFile(reinterpret_cast<std::intptr_t>(file));
}

std::expected<void, std::string> OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle_of(handle_), bytes.data(), want, &written, nullptr)) {
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<void, std::string> OutputFile::flush_to_device() {
  if (!FlushFileBuffers(handle_of(handle_))) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  if (handle_ == -1) {
    return {};
  }
  if (!CloseHandle(handle_of(std::exchange(handle_, -1)))) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& /*folder*/) {
  return {};
}

unsigned long current_process_id() noexcept {
  return GetCurrentProcessId();
}

}  // namespace platform
