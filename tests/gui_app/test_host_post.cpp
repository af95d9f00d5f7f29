// The Windows window's bound function: which calls carry a message of the page, and how the
// answers are worded.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/host_post.hpp"

namespace {

using gui::app::json_string;
using gui::app::NOT_OUR_PAGE;
using gui::app::posted_message;

// Checks what reaches the host from a page and what goes back. posted_message takes the call's raw
// argument text and the expected token, and returns the second string or NOT_OUR_PAGE; json_string
// then words an answer as a string literal. The tests share this token of 32 lower-case hex
// digits.
constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";

TEST(HostPost, OnlyTwoStringsWithTheTokenPass) {
  struct Case {
    std::string arguments;
    bool passes;
  };
  const std::string token(TOKEN);
  // The row with 31 of the token's characters and the one with 33 catch a comparison that stops at
  // the shorter length.
  const Case cases[] = {
      {R"([")" + token + R"(", "{\"call\":\"events\"}"])", true},
      {R"([")" + token + R"(", ""])", true},
      {R"([")" + token.substr(0, 31) + R"(", "m"])", false},  // a prefix of it
      {R"([")" + token + R"(0", "m"])", false},
      {R"(["0123456789ABCDEF0123456789ABCDEF", "m"])", false},
      {R"(["", "m"])", false},
      {R"(["m"])", false},
      {R"([")" + token + R"(", "m", "x"])", false},
      {R"([")" + token + R"(", {"call": "events"}])", false},
      {R"([")" + token + R"(", ["m"]])", false},
      {R"([1, "m"])", false},
      {"[]", false},
      {R"({"0": ")" + token + R"("})", false},
      {R"([")" + token + R"(", "m")", false},  // cut short
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto message = posted_message(c.arguments, TOKEN);
    EXPECT_EQ(message.has_value(), c.passes);
    // error() may be read only when there is no value, so a row that passes wrongly is reported by
    // the line above alone.
    if (!c.passes && !message) {
      EXPECT_EQ(message.error(), NOT_OUR_PAGE);
    }
  }
  EXPECT_EQ(*posted_message(R"([")" + token + R"(", "a\"b\\n\u00fc"])", TOKEN), "a\"b\\n\xC3\xBC");
  // An empty token would let a page that sends "" in.
  EXPECT_FALSE(posted_message(R"(["", "m"])", ""));
}

TEST(HostPost, OverlongArgumentsAreRefusedUnread) {
  const std::string message(6 * gui::app::MAX_MESSAGE_BYTES + 1024, 'a');
  EXPECT_FALSE(posted_message("[\"" + std::string(TOKEN) + "\",\"" + message + "\"]", TOKEN));
}

TEST(HostPost, AnswerIsTheReplyAsAnAsciiJsonString) {
  // Holds a two-byte character, an escaped quote and U+2028, which must come out as ASCII escapes
  // and still parse back to the same bytes.
  const std::string reply = "{\"ok\":\"caf\xC3\xA9 \\\" \xE2\x80\xA8 </script>\"}";
  const std::string answer = json_string(reply);
  for (const char c : answer) {
    EXPECT_LT(static_cast<unsigned char>(c), 0x80) << answer;
  }
  EXPECT_EQ(nlohmann::json::parse(answer).get<std::string>(), reply);
  EXPECT_EQ(json_string(NOT_OUR_PAGE), "\"not the application's page\"");
}

TEST(HostPost, TokenIsTheBytesInHex) {
  // 0x00 shows that a small byte keeps its leading zero.
  const std::array<std::uint8_t, 4> bytes = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(gui::app::token_text(bytes), "009fa0ff");
}

}  // namespace
