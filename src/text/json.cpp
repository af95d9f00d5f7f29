#include "text/json.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "text/utf8.hpp"

namespace text {
namespace {

using Json = nlohmann::json;

// Builds the value as nlohmann's own DOM reader does, refusing what the limits refuse.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  BoundedSax(Json& result, const JsonLimits& limits) : Base(result, false), limits_(limits) {}

  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool end_object() {
    leave();
    return Base::end_object();
  }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_array() {
    leave();
    return Base::end_array();
  }
  bool key(std::string& name) {
    const bool unique =
        (limits_.unique_keys_from_depth > 0 && keys_.size() >= limits_.unique_keys_from_depth) ||
        (limits_.unique_key != nullptr && limits_.unique_key(keys_.size(), name));
    if (unique && !keys_.back().insert(name).second) {
      failure_ = JsonError::Kind::repeated_key;
      return false;
    }
    return Base::key(name);
  }
  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    error_position_ = position;
    return false;
  }

  [[nodiscard]] std::optional<JsonError::Kind> failure() const noexcept { return failure_; }
  [[nodiscard]] std::size_t error_position() const noexcept { return error_position_; }

 private:
  bool enter() {
    if (keys_.size() >= limits_.max_depth) {
      failure_ = JsonError::Kind::too_deep;
      return false;
    }
    keys_.emplace_back();
    return true;
  }
  void leave() {
    if (!keys_.empty()) {
      keys_.pop_back();
    }
  }

  JsonLimits limits_;
  std::vector<std::set<std::string>> keys_;  // one entry a container open; its keys if an object
  std::optional<JsonError::Kind> failure_;
  std::size_t error_position_ = 0;
};

// Where the line and column of a byte offset are, as "line L column C".
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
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
    if (!is_utf8_continuation(text[i])) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<Json, JsonError> read_json(std::string_view text, const JsonLimits& limits) {
  Json result;
  BoundedSax sax(result, limits);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  if (ok && !sax.is_errored()) {
    // nlohmann's reader takes a NUL byte for the end of its input and stops there; a NUL is
    // never JSON (inside a string it would have failed already), so the text is not one value.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected(JsonError{JsonError::Kind::syntax, nul, false});
    }
    return result;
  }
  if (const auto failure = sax.failure()) {
    return std::unexpected(JsonError{*failure});
  }
  // nlohmann gives the position one past the offending byte.
  const std::size_t position = sax.error_position();
  const std::size_t offset = position > 0 ? position - 1 : 0;
  if (offset >= text.size()) {
    return std::unexpected(JsonError{JsonError::Kind::syntax, text.size(), true});
  }
  return std::unexpected(JsonError{JsonError::Kind::syntax, offset, false});
}

std::string json_error_text(std::string_view text, const JsonError& error,
                            const JsonLimits& limits) {
  switch (error.kind) {
    case JsonError::Kind::too_deep:
      return "nested deeper than " + std::to_string(limits.max_depth) + " levels";
    case JsonError::Kind::repeated_key:
      return "a key given twice";
    case JsonError::Kind::syntax:
      break;
  }
  const char* what = error.at_end ? "unexpected end of input" : "not valid JSON";
  return std::string(what) + " at " + position_text(text, error.offset);
}

std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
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

}  // namespace text
