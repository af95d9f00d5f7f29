#pragma once
// The calls behind child.hpp that differ between POSIX and Win32, used only by child.cpp, which
// holds the line splitting, the event stream and the reader threads that both forms share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"

namespace platform::os {

// One started process, shared by its handle and its waiter. Defined by each form.
class ChildProcess;

// A pipe end as the system names it (a descriptor or a HANDLE), -1 for none.
using PipeHandle = std::intptr_t;
inline constexpr PipeHandle NO_PIPE = -1;

struct StartedProcess {
  std::shared_ptr<ChildProcess> process;
  PipeHandle stdin_write = NO_PIPE;
  PipeHandle stdout_read = NO_PIPE;
  PipeHandle stderr_read = NO_PIPE;
};

// Starts the process with its three pipes and nothing else inherited; the parent's ends are
// not inheritable. The error is the system's text; nothing is left open then.
[[nodiscard]] std::expected<StartedProcess, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Reads what is there, blocking for at least one byte: the count, 0 at end of file (a broken
// pipe counts as its end), or the system's text.
[[nodiscard]] std::expected<std::size_t, std::string> read_pipe(PipeHandle pipe, char* buffer,
                                                                std::size_t size);
void close_pipe(PipeHandle pipe) noexcept;

// Waits for the process to end and returns its exit code as child.hpp describes it.
[[nodiscard]] std::expected<ChildExit, std::string> wait_process(ChildProcess& process);
[[nodiscard]] std::expected<void, std::string> kill_process(ChildProcess& process);
[[nodiscard]] std::uint64_t process_id(const ChildProcess& process) noexcept;

}  // namespace platform::os
