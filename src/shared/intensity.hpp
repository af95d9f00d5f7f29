#pragma once
// How hard the miner works: the --intensity percentage, which start-up and the shared state
// both bound the same way.

#include <algorithm>
#include <cstdint>

namespace shared {

// `value` clamped to 1..100.
[[nodiscard]] constexpr std::uint32_t clamp_intensity(std::uint32_t value) noexcept {
  return std::clamp<std::uint32_t>(value, 1, 100);
}

}  // namespace shared
