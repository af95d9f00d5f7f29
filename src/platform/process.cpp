// The process services that read the same on every system; the system calls themselves are in
// process_posix.cpp and process_win.cpp.
#include "platform/process.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>

#include "platform/crash.hpp"
#include "platform/process_os.hpp"

namespace platform {

namespace {

// One lock per stream: a line is written whole while it is held.
std::mutex& stream_lock(os::StdStream which) {
  static std::mutex out;
  static std::mutex err;
  return which == os::StdStream::out ? out : err;
}

void write_locked(os::StdStream which, std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  std::lock_guard lock(stream_lock(which));
  os::write_whole(which, bytes);
}

}  // namespace

void install_crash_filter() {
  install_crash_report();
}

std::vector<std::string> command_line(int argc, char** argv) {
  if (auto args = os::system_command_line()) {
    return std::move(*args);
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return args;
}

void write_stdout(std::string_view bytes) {
  write_locked(os::StdStream::out, bytes);
}

void write_stderr(std::string_view bytes) {
  write_locked(os::StdStream::err, bytes);
}

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

namespace {

// The body of every started thread. A thread that ends itself (pthread_exit, as the library does
// after a fatal error) unwinds as abi::__forced_unwind on POSIX, which must pass on: the runtime
// aborts the whole process when it is swallowed. That exception has no object, so binding the
// handler's reference is exempt from the undefined-behaviour sanitizer's null check.
__attribute__((no_sanitize("undefined"))) void run_thread_body(const std::string& label,
                                                               const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    write_stderr("kyv-miner: thread '" + label + "' stopped: " + error.what() + "\n");
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    write_stderr("kyv-miner: thread '" + label + "' stopped: unknown error\n");
  }
}

}  // namespace

std::expected<void, std::string> start_thread(std::string name, std::function<void()> body) {
  return os::start_detached([name = std::move(name), body = std::move(body)]() {
    const ThreadCrashStack crash_stack;  // a stack overflow here is reported too
    if (!name.empty()) {
      os::name_this_thread(name);
    }
    run_thread_body(name.empty() ? std::string("unnamed") : name, body);
  });
}

}  // namespace platform
