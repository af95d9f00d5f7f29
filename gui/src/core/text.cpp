// Text helpers of the host core.
#include "text.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace gui {

namespace {

// Where the line and column of a byte offset are, as "line L column C".
std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) {
    offset = text.size();
  }
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if (!text::is_utf8_continuation(text[i])) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  auto value = text::read_json(text, {.max_depth = MAX_JSON_DEPTH});
  if (value) {
    return std::move(*value);
  }
  const text::JsonError& error = value.error();
  if (error.kind == text::JsonError::Kind::too_deep) {
    return std::unexpected("nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  const char* what = error.at_end ? "unexpected end of input" : "not valid JSON";
  return std::unexpected(std::string(what) + " at " + position_text(text, error.offset));
}

std::size_t json_depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) {
      continue;
    }
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) {
      pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

}  // namespace gui
