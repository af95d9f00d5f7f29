#pragma once
// The command line a Windows process is started with, built from an argument list so that the C
// runtime's parser and CommandLineToArgvW read back exactly that list. Pure text work, the same
// on every system (so that it is checked everywhere); the Win32 form of the child-process
// facility hands its result, in UTF-16, to CreateProcessW. Callable from any thread.
//
// Only the ASCII characters blank, tab, line feed, vertical tab, quote and backslash count, and
// no byte of a multi-byte UTF-8 sequence is one of them, so the UTF-8 text quotes exactly as its
// UTF-16 form would.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument as the C runtime's parser reads it back: unchanged when it is not empty and holds
// no white space and no quote; else in quotes, each quote escaped with a backslash, and the
// backslashes before a quote or before the closing quote doubled.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The program's path, quoted as above (a Windows path holds no quote), then each argument
// quoted, one blank apart.
[[nodiscard]] std::string windows_command_line(std::string_view program,
                                               const std::vector<std::string>& arguments);

}  // namespace platform
