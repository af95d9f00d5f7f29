#pragma once
// Process-level services of the operating system: preparing the process, the environment, the
// command line, the processor count, the standard streams, threads and the process exit.
// A POSIX form lives in process_posix.cpp, a Win32 form in process_win.cpp, and what both
// share in process.cpp.
//
// Texts crossing this interface are UTF-8 on every platform (the Win32 form converts from
// UTF-16); the POSIX form passes the bytes through unchanged, so callers that need valid text
// check it themselves.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Makes a vanished reader of standard output or error a failed write instead of a fatal
// signal (SIGPIPE is ignored on POSIX). Call first thing in main, before any thread starts.
void prepare_process();

// Installs the process's unhandled-fault reporter: a hardware fault reaching no handler prints
// one line to standard error, then ends the process as it would have (platform/crash.hpp).
void install_crash_filter();

// Restricts where dynamic libraries are searched for (Windows: the system's default safe
// directories) before any library is loaded by name. Nothing to do on POSIX.
void restrict_library_search_path();

struct EnvEntry {
  std::string name;
  std::string value;
};

// Every variable of the process environment, in the order the system lists them.
[[nodiscard]] std::vector<EnvEntry> environment_snapshot();

// The platform's own lookup (case-insensitive on Windows, exact on POSIX).
[[nodiscard]] std::optional<std::string> get_env(const std::string& name);

// Set or remove one variable. Errors carry the system's text. Call only while no other thread
// reads the environment (start-up, single-threaded tests).
[[nodiscard]] std::expected<void, std::string> set_env(const std::string& name,
                                                       const std::string& value);
[[nodiscard]] std::expected<void, std::string> unset_env(const std::string& name);

// The process's arguments, program name first.
[[nodiscard]] std::vector<std::string> command_line(int argc, char** argv);

// The processors this process may run on: its affinity mask (what `taskset` or Windows' "Set
// affinity" left it), so that "all cores" never starts more threads than can run at once. At
// least 1; the machine's count when the mask cannot be read.
[[nodiscard]] unsigned usable_processors();

// Write bytes to standard output or standard error. Each call writes its bytes whole under that
// stream's lock, so lines of different threads never interleave, and nothing is buffered: the
// bytes have reached the stream (pipe, console, file) when the call returns. A write that fails
// (closed pipe, full disk, no handle) loses the bytes and is otherwise ignored.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// Flushes the C and C++ standard streams and ends the process with `status` at once. No static
// destructor or exit handler runs, so threads still running never see torn-down state.
[[noreturn]] void exit_process(int status);

// Starts a detached thread running `body`; `name` (empty: none) is the thread's name in
// debuggers and tools, cut to what the system allows. An exception escaping `body` ends that
// thread alone after one line on standard error naming the thread; a thread that ends itself
// (pthread_exit, the library's fatal error) ends quietly, its stack unwound. The error is the
// system's text when the thread cannot be created.
[[nodiscard]] std::expected<void, std::string> start_thread(std::string name,
                                                            std::function<void()> body);

// The exit status of a child from the raw result of std::system (tests and tools).
[[nodiscard]] int system_exit_status(int raw);

}  // namespace platform
