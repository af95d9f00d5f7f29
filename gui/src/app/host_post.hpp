#pragma once
// The one function the Windows window binds into its web view, __kyvHostPost(token, text): a
// call carries the process's token and one message text of bridge.js; the host answers with
// the reply text as a JSON string. The web view puts the function on every document it shows,
// so the token is what tells the application's own page from any other document (a file
// dropped on the window, a redirect): only the page's bridge knows it. Pure functions; any
// thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace gui::app {

inline constexpr std::string_view HOST_POST_FUNCTION = "__kyvHostPost";
// The other function the window binds, __kyvShowPage(): the bridge calls it from a top-level
// document that is not the page, and the window shows the page again. It takes no token: all it
// can do is bring the page back.
inline constexpr std::string_view SHOW_PAGE_FUNCTION = "__kyvShowPage";
// The refusal of a call that is not the page's, as the JSON text the caller's promise rejects
// with.
inline constexpr std::string_view NOT_OUR_PAGE = "not the application's page";

// The message text of one call, given the JSON array text of its arguments as the web view
// hands it over: exactly two strings, the first equal to `token`. Anything else (another
// token, none, other arguments, more than a message's length, text that is not JSON) is
// NOT_OUR_PAGE. `token` must not be empty.
[[nodiscard]] std::expected<std::string, std::string_view> posted_message(
    std::string_view arguments, std::string_view token);

// `text` as a JSON string literal in ASCII (the reply the page's promise resolves with), so it
// reads the same wherever the web view puts it; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string json_string(std::string_view text);

// The token: `random` bytes as lower-case hex.
[[nodiscard]] std::string token_text(std::span<const std::uint8_t> random);

}  // namespace gui::app
