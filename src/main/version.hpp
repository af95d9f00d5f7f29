// The miner's one version text. It appears in --version, the start-up banner and event, the
// Stratum user agent and the tuning file's card key, so it must exist exactly once.
#pragma once

#include <string_view>

namespace miner {

inline constexpr std::string_view VERSION = "2.4.0";

// "kyv-miner/2.4.0": what the pool sees in mining.subscribe.
inline constexpr std::string_view USER_AGENT = "kyv-miner/2.4.0";

}  // namespace miner
