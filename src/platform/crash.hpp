#pragma once
// The crash report: when a hardware fault reaches no handler on any thread, one line naming the
// fault and where it happened goes to standard error (crash/crash.hpp builds it), and then the
// system's default handling ends the process as it would have without the report. A POSIX form
// lives in crash_posix.cpp (signal handlers), a Win32 form in crash_win.cpp (the unhandled-
// exception filter `crash::imp::filter`).

namespace platform {

// Installs the report. Call first thing in main, before other threads exist (start-up does it
// through platform::install_crash_filter). POSIX: handlers for SIGSEGV, SIGBUS, SIGILL and
// SIGFPE on an alternate signal stack for the calling thread, and a snapshot of the loaded
// modules' address ranges, which the handler searches without taking a lock (libraries loaded
// later are reported by address only). Windows: SetUnhandledExceptionFilter.
void install_crash_report();

// An alternate signal stack for the calling thread while the object lives, so that even a stack
// overflow on that thread is reported (POSIX; nothing to do on Windows, where the system
// reserves stack for it). Construct it at the top of a thread's body, on that thread.
class ThreadCrashStack {
 public:
  ThreadCrashStack();
  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;
  ~ThreadCrashStack();

 private:
  void* stack_ = nullptr;
};

}  // namespace platform
