#pragma once
// Text helpers of the host core: the JSON reader for text that comes from the miner, the
// settings file or the page, with its errors as the host shows them. Pure functions, callable
// from any thread. Unicode white space is trimmed by text/white_space.hpp.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "text/white_space.hpp"

namespace gui {

// Nesting allowed in any JSON the host reads; deeper values are refused, so that writing them
// again can never exhaust the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The host's fields and lines are trimmed as every other text of the project is.
using text::trim_white_space;

// Parses one JSON text: a value with optional JSON white space around it, nested at most
// MAX_JSON_DEPTH levels. The error is our own description: of a syntax fault, ending in
// " at line L column C" (lines counted at line feeds, columns in characters, both from 1), or
// "nested deeper than 64 levels". A UTF-8 byte-order mark
// at the start is skipped.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// How deep `value` nests (a scalar is 0, [] and {} are 1), counted without recursion.
[[nodiscard]] std::size_t json_depth(const nlohmann::json& value);

}  // namespace gui
