#pragma once
// Algorithm ids and their names, as every text and event line shows them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace shared {

// Algorithm id: 0 SHA256d, 1 SHA3-256t, 2 KYVHash; 255 only in the current algorithm before the
// first job. Only KYVHash is mined.
using Algo = std::uint8_t;
inline constexpr Algo ALGO_SHA256D = 0;
inline constexpr Algo ALGO_SHA3 = 1;
inline constexpr Algo ALGO_KYVHASH = 2;
inline constexpr Algo ALGO_NONE = 255;
inline constexpr std::size_t ALGO_COUNT = 3;

// The names shown in every text and event line, indexed by the id.
inline constexpr std::array<std::string_view, ALGO_COUNT> ALGO_NAMES = {"SHA256d", "SHA3-256t",
                                                                        "KYVHash"};

// The name of an id; "none" for 255 and any other id outside the table.
[[nodiscard]] constexpr std::string_view algo_name(Algo algo) noexcept {
  return algo < ALGO_COUNT ? ALGO_NAMES[algo] : std::string_view("none");
}

}  // namespace shared
