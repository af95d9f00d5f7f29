#pragma once
// Hexadecimal text in both directions. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Two lower-case digits a byte, in byte order, the high nibble first.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

// `value` as eight lower-case digits, most significant first ("0000002a").
[[nodiscard]] std::string hex_u32(std::uint32_t value);

// Pairs of hexadecimal digits (either case) and nothing else; an odd length fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// An unsigned 32-bit hexadecimal number: digits of either case, an optional leading "+",
// leading zeros allowed, at most 32 significant bits.
[[nodiscard]] std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

}  // namespace text
