// The miner's one version text. It appears in --version, the start-up banner and event, the
// Stratum user agent, the tuning file's card key and the Windows version resource, so it exists
// exactly once: as the project version, which the build passes in as KYV_VERSION.
#pragma once

#include <array>
#include <string_view>

#ifndef KYV_VERSION
#error "KYV_VERSION comes from the build (the project version)"
#endif

namespace miner {

inline constexpr std::string_view VERSION = KYV_VERSION;

namespace detail {
inline constexpr std::string_view AGENT_PREFIX = "kyv-miner/";
// The user agent's characters, joined at compile time so that VERSION stays the one source.
inline constexpr auto USER_AGENT_CHARS = [] {
  std::array<char, AGENT_PREFIX.size() + VERSION.size()> chars{};
  auto out = chars.begin();
  for (const char c : AGENT_PREFIX) {
    *out++ = c;
  }
  for (const char c : VERSION) {
    *out++ = c;
  }
  return chars;
}();
}  // namespace detail

// "kyv-miner/2.4.0": what the pool sees in mining.subscribe.
inline constexpr std::string_view USER_AGENT{detail::USER_AGENT_CHARS.data(),
                                             detail::USER_AGENT_CHARS.size()};

}  // namespace miner
