// Win32 form: the stand-in's own standard handles, inherited by the new process.
#include <windows.h>

#include "output_holder.hpp"
#include "platform/handles_win.hpp"

// Starts the program with "--hold" and the release path on the caller's own standard handles, so
// those streams stay open after the caller ends. A failed start returns its error text.
std::expected<void, std::string> start_output_holder(const std::filesystem::path& program,
                                                     const std::filesystem::path& release) {
  auto started = platform::win::start_with_std_handles(
      program.native(), {"--hold", release.string()}, GetStdHandle(STD_INPUT_HANDLE),
      GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  // Closing these handles does not end the process, which runs on unwaited.
  CloseHandle(started->hThread);
  CloseHandle(started->hProcess);
  return {};
}
