#include "app/host_post.hpp"

#include <nlohmann/json.hpp>

#include "app/channel.hpp"
#include "text/hex.hpp"
#include "text/json.hpp"

namespace gui::app {

namespace {

// The two strings, their quotes and escapes: a message at its longest, escaped, and the token.
constexpr std::size_t MAX_ARGUMENTS_BYTES = 6 * MAX_MESSAGE_BYTES + 1024;

bool same_text(std::string_view a, std::string_view b) {
  // Every byte compared, whichever differs: the time says nothing of the token.
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return difference == 0;
}

}  // namespace

std::expected<std::string, std::string_view> posted_message(std::string_view arguments,
                                                            std::string_view token) {
  if (token.empty() || arguments.size() > MAX_ARGUMENTS_BYTES) {
    return std::unexpected(NOT_OUR_PAGE);
  }
  auto value = text::read_json(arguments, {.max_depth = 1});
  if (!value || !value->is_array() || value->size() != 2 || !(*value)[0].is_string() ||
      !(*value)[1].is_string() || !same_text((*value)[0].get_ref<const std::string&>(), token)) {
    return std::unexpected(NOT_OUR_PAGE);
  }
  return std::move((*value)[1].get_ref<std::string&>());
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string token_text(std::span<const std::uint8_t> random) {
  return text::hex_lower(random);
}

}  // namespace gui::app
