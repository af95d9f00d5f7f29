#pragma once
// The calls behind process.hpp that differ between POSIX and Win32, used only by process.cpp,
// which holds what both forms share (the stream locks, the process exit, the thread wrapper).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

enum class StdStream { out, err };

// Writes every byte to the stream, without a lock; a failing write loses the rest silently.
// The caller holds that stream's lock.
void write_whole(StdStream which, std::string_view bytes);

// Names the calling thread in debuggers and tools, cut to what the system keeps; best effort.
void name_this_thread(const std::string& name);

// Runs `body` on a new thread that nobody joins; the system's text when no thread can be made.
// Windows starts it with CreateThread: the MinGW runtime's detached std::thread can lose a thread
// made just as another one ends, whose body then never runs.
[[nodiscard]] std::expected<void, std::string> start_detached(std::function<void()> body);

// The arguments as the system keeps them when argv has lost text (Windows: the wide command
// line); nothing when argv is the whole truth or the system's form cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> system_command_line();

}  // namespace platform::os
