#pragma once
// The stand-in miner's own child: a process that holds the miner's standard output and error
// (on POSIX in a session of its own, as a daemon would) until a file exists.

#include <expected>
#include <filesystem>
#include <string>

// Starts `program` (the stand-in itself) with "--hold" and `release`, its standard streams the
// caller's own.
[[nodiscard]] std::expected<void, std::string> start_output_holder(
    const std::filesystem::path& program, const std::filesystem::path& release);
