#pragma once
// What start_mining makes of the page's form: the StartOptions record and its decoding, the
// payout-address check, the miner's argument list and where the miner program lies. Pure
// functions, callable from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gui {

struct StartOptions {
  std::string address;
  std::string rig;
  std::string mode;
  std::string pool;
  std::string hardware;
  std::optional<std::uint32_t> intensity;
};

// From an object with these keys (others ignored; required keys checked in field order) or an
// array of exactly six values in field order. The error is the decoder's text and names the
// field at fault, e.g. "missing field `rig`", "field `rig`: invalid type: null, expected a
// string", or the whole value: "invalid length 5, expected struct StartOptions with 6 elements",
// "invalid type: string \"x\", expected struct StartOptions".
[[nodiscard]] std::expected<StartOptions, std::string> decode_start_options(
    const nlohmann::json& value);

// The trimmed address, or the user's error sentence ("Enter your KYV address", "A KYV address
// starts with bc1, 1 or 3", "That doesn't look like a complete KYV address").
[[nodiscard]] std::expected<std::string, std::string> check_address(std::string_view address);

// Refuses a field that would reach the miner's command line holding a control character (U+0000
// to U+001F, U+007F, U+0080 to U+009F) after trimming: a NUL cuts the command line on every
// system, and the rest has no business in a name. The fields are looked at in the order address,
// rig, pool; the error names the first: "The address holds a control character",
// "The rig name holds a control character", "The pool holds a control character".
[[nodiscard]] std::expected<void, std::string> check_control_characters(
    const StartOptions& options);

// The miner's arguments for a run: the pool as the single token "--pool=VALUE" (so no text of
// the page can be read as an option), "--user" "ADDRESS.RIG", "--json", "--stats-interval" "3",
// "--backend" cpu|auto, "--threads" "0" for cpu only, "--intensity" 1..100. `address` is the
// checked, trimmed address; `default_pool_host` the host used when the pool field is empty.
[[nodiscard]] std::vector<std::string> miner_arguments(const StartOptions& options,
                                                       std::string_view address,
                                                       std::string_view default_pool_host);

// What start_mining makes of its argument `opts` before it looks at the running miner, in this
// order: a decoding error as "invalid args `opts` for command `start_mining`: {}", the address's
// sentence, the control character's sentence; else the miner's arguments.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> start_arguments(
    const nlohmann::json& opts, std::string_view default_pool_host);

// The miner program beside the application's executable `executable` (or beside its parent
// folder when the executable lies in a folder named "deps"): "kyv-miner" with ".exe" appended
// on Windows. Fails with "current executable path has no parent" for a bare name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> miner_sidecar_command(
    const std::filesystem::path& executable);

}  // namespace gui
