#pragma once
// Child processes with piped standard streams, for the desktop application's runs of the miner.
// A child starts without a console window and with exactly its three pipes: no other file or
// handle of the parent reaches it. Its output arrives as one stream of events, line by line,
// and its end is reported when the process has ended, after what its pipes still held. The
// shared part (line splitting, the event stream, the reader and waiter threads) lives in
// child.cpp, the system calls in child_posix.cpp (posix_spawn) and child_win.cpp
// (CreateProcessW).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace os {
class ChildProcess;
}
namespace detail {
class ChildChannel;
}

// A line longer than this is delivered in pieces of this size, so a child that never ends a
// line cannot make the parent's memory grow without bound.
inline constexpr std::size_t MAX_CHILD_LINE = std::size_t{1} << 20;

// How long after the process has ended its pipes are still read before the end is reported. A
// process the child started may hold them open for its own life; what it writes is not the
// child's output, and it must not hold the run.
inline constexpr std::chrono::milliseconds CHILD_OUTPUT_GRACE{500};

struct ChildEvent {
  enum class Kind { stdout_line, stderr_line, error, terminated };
  Kind kind = Kind::error;
  // A line's bytes with its terminator (a line feed, or a carriage return that no line feed
  // followed in the output read so far; none for a last line without one), or an error text.
  std::string text;
  // For `terminated`: the exit code. POSIX: a child ended by kill() reports 1, as on Windows;
  // one ended by any other signal reports none. Windows: always one (codes of 2^31 and above
  // read as negative numbers).
  std::optional<int> exit_code;
  // For `terminated` on POSIX: the signal that ended the child, unless it was kill()'s.
  std::optional<int> signal;
};

// How a child ended, as `terminated` reports it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
};

// The system's short name of a signal ("SIGSEGV"), or "signal N" for one it does not name.
[[nodiscard]] std::string signal_name(int signal);

// The receiving end of one child's events. The lines of each stream come in the order the child
// wrote them (between the two streams the order is not defined); `terminated` comes last, once
// the process has ended and both pipes reached their end, or CHILD_OUTPUT_GRACE after the
// process ended, whichever is first: what the pipes deliver later is read and dropped. The
// stream holds at most one event not yet taken: reading the pipes waits while the receiver is
// busy, so no line is lost while the process runs and nothing piles up. Move-only; one thread
// at a time may call next.
// Dropping it releases the stream: the rest of the child's output is read and discarded.
class ChildEvents {
 public:
  explicit ChildEvents(std::shared_ptr<detail::ChildChannel> channel);
  ChildEvents(ChildEvents&&) noexcept = default;
  ChildEvents& operator=(ChildEvents&&) noexcept;
  ChildEvents(const ChildEvents&) = delete;
  ChildEvents& operator=(const ChildEvents&) = delete;
  ~ChildEvents();

  // Waits for the next event; nothing once the stream has ended (after `terminated`, or when
  // waiting for the process failed, after an `error`).
  [[nodiscard]] std::optional<ChildEvent> next();

 private:
  void release() noexcept;
  std::shared_ptr<detail::ChildChannel> channel_;
};

// The handle of a started child: a reference to its process and the write end of its
// standard-input pipe, closed when the handle is dropped. Dropping the handle does not end the
// process. Move-only; kill and id may be called from any thread.
class Child {
 public:
  Child(std::shared_ptr<os::ChildProcess> process, std::intptr_t stdin_write);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The system's process id.
  [[nodiscard]] std::uint64_t id() const noexcept;

  // Ends the process at once with exit code 1 (POSIX: SIGKILL, reported as 1). A process that
  // has already ended is no failure, and the signal can never reach a process that reused the
  // id. The error is the system's text.
  [[nodiscard]] std::expected<void, std::string> kill();

 private:
  std::shared_ptr<os::ChildProcess> process_;
  std::intptr_t stdin_write_;
};

struct StartedChild {
  Child child;
  ChildEvents events;
};

// Starts `program` (a full path, never searched for) with `arguments`, the parent's
// environment and current folder, stdin, stdout and stderr piped. The error is the system's
// text, e.g. for a missing program file.
[[nodiscard]] std::expected<StartedChild, std::string> start_child(
    const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Splits output into lines as start_child delivers them: at a line feed, and at a carriage
// return when no line feed follows in what was read so far (a carriage return at the very end
// of the bytes read ends a line too); a line longer than MAX_CHILD_LINE is cut there. Exposed
// for tests.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = MAX_CHILD_LINE) : max_line_(max_line) {}
  // Appends `bytes` and moves every completed line (terminator included) into `out`.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // At end of file: the last line without terminator, if any.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::size_t max_line_;
  std::string pending_;
};

}  // namespace platform
