#pragma once
// The hardware probe: the miner run once with "--probe --json", waited for without a time
// limit, and the first standard-output line whose "type" is "probe" answered as its object.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace gui {

// The probe object among the collected standard output (each line ended by a line feed), or
// "probe produced no result".
[[nodiscard]] std::expected<nlohmann::json, std::string> probe_result(std::string_view output);

// Runs the probe with `program` (the miner command, or the builder's error text) and waits
// for it to end; blocks the calling thread. Errors: "miner binary not found: {}",
// "probe failed: {}", "probe produced no result".
[[nodiscard]] std::expected<nlohmann::json, std::string> probe_hardware(
    const std::expected<std::filesystem::path, std::string>& program);

}  // namespace gui
