#pragma once
// The one reader of JSON text from outside (pool lines, the miner's lines, settings and tuning
// files, the page's messages): the whole text is one value with optional JSON white space around
// it, nested no deeper than the caller allows, so that copying or printing the value can never
// exhaust the stack. A UTF-8 byte-order mark at the start is skipped. Pure, callable from any
// thread.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace text {

struct JsonLimits {
  std::size_t max_depth;  // nesting levels allowed: a scalar is 0, [] and {} are 1
  // 0: a key given twice in an object keeps its last value. n > 0: an object nested n or more
  // levels deep (the outermost value is level 1) refuses a key given twice.
  std::size_t unique_keys_from_depth = 0;
  // When set, besides the rule above: a key of an object nested `depth` levels deep for which
  // this answers true refuses the text when the object gives it twice. For readers that trust
  // only the members they read, and ignore the others, repeated or not.
  bool (*unique_key)(std::size_t depth, std::string_view key) = nullptr;
};

struct JsonError {
  enum class Kind { syntax, too_deep, repeated_key };
  Kind kind;
  // For a syntax fault: the offset of the first byte that is not JSON, or text.size() when the
  // text ended before the value did (`at_end`).
  std::size_t offset = 0;
  bool at_end = false;
};

[[nodiscard]] std::expected<nlohmann::json, JsonError> read_json(std::string_view text,
                                                                 const JsonLimits& limits);

// The fault read_json(text, limits) found, as it is shown to a person: a syntax fault as
// "not valid JSON at line L column C", or "unexpected end of input at line L column C" when the
// text ended before the value did (lines counted at line feeds, columns in characters, both
// from 1); "nested deeper than N levels" (N: limits.max_depth); "a key given twice".
[[nodiscard]] std::string json_error_text(std::string_view text, const JsonError& error,
                                          const JsonLimits& limits);

// How deep `value` nests (a scalar is 0, [] and {} are 1), counted without recursion: for a
// value that did not come through read_json.
[[nodiscard]] std::size_t json_depth(const nlohmann::json& value);

}  // namespace text
