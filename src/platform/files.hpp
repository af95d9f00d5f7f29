#pragma once
// Files and folders for the desktop application: its own executable, the per-user application
// data folder, whole-file reads, and the steps of replacing a file safely (write a temporary
// file, force it to the storage device, rename it over the old one). A POSIX form lives in
// files_posix.cpp, a Win32 form in files_win.cpp. Error texts are the system's. Callable from
// any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// What the system's executable file names end with: ".exe" on Windows, nothing on POSIX.
extern const std::string_view EXECUTABLE_SUFFIX;

// The executable file of the running process.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();

// The per-user folder that applications keep their data in: the known folder LocalAppData on
// Windows; on POSIX $XDG_CONFIG_HOME when it is set and absolute, else $HOME/.config.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_app_data_folder();

// The path as the system shows it, as UTF-8 (Windows: backslashes; a name that is not valid
// text keeps its bytes on POSIX and its WTF-8 form on Windows).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

struct ReadError {
  bool missing = false;  // the file, or a folder on its path, does not exist
  std::string text;
  // Something other than a regular file stands there: a folder, a named pipe, a socket or a
  // device; `text` says which.
  bool not_regular = false;
  // The file holds more than the caller takes; `text` is "larger than N bytes".
  bool too_large = false;
};

// The whole content of a regular file of at most `max_bytes`. Anything else fails with
// `not_regular` before a byte is read, and without waiting: on POSIX it is not even opened (and
// what is opened is opened without waiting and looked at again), on Windows a folder, pipe or
// console handle is refused before its first read. So no pipe or device can hold the caller. A
// larger file fails with `too_large`, by its size before a byte is read, or once more than
// `max_bytes` have come (it may grow meanwhile): the memory taken stays within the bound.
[[nodiscard]] std::expected<std::string, ReadError> read_whole_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// A file opened for writing from its start, created or emptied; closed when dropped. Move-only.
class OutputFile {
 public:
  [[nodiscard]] static std::expected<OutputFile, std::string> create(
      const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes every byte (or fails).
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  // Forces what was written to the storage device.
  [[nodiscard]] std::expected<void, std::string> flush_to_device();
  // Closes the file; a failure of the close itself is reported.
  [[nodiscard]] std::expected<void, std::string> close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Renames `from` to `to`, replacing `to` if it exists, in one step.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

// Forces a folder's entries (a rename into it) to the storage device. POSIX only: the system
// keeps a completed rename on Windows, where this does nothing.
[[nodiscard]] std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// The id of the running process.
[[nodiscard]] unsigned long current_process_id() noexcept;

}  // namespace platform
