// The Windows window's gate, __kyvHostPost(token, text). The fuzzer's bytes are the JSON text of
// a call's arguments as the web view hands it over. Model: the call passes exactly when the text
// is one JSON array (after one byte-order mark at most) of two strings, the first the token byte
// for byte, and then it gives the second string unchanged; anything else is NOT_OUR_PAGE. The
// answer the call returns, json_string, is ASCII and reads back as the text it was given, with
// every invalid part of it one U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/host_post.hpp"
#include "fuzz_check.hpp"
#include "text/utf8.hpp"

namespace {

using nlohmann::json;

// A token as the window makes one: 16 bytes in hex.
constexpr std::string_view TOKEN = "5f0e1d2c3b4a69788796a5b4c3d2e1f0";

// The message the arguments carry by the model, or nothing.
std::optional<std::string> modelled_message(std::string_view arguments) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  if (arguments.starts_with(mark)) {
    arguments.remove_prefix(mark.size());
  }
  // nlohmann skips a mark of its own and stops at a NUL byte: neither is JSON here.
  if (arguments.starts_with(mark) || arguments.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const json value = json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array() || value.size() != 2 || !value[0].is_string() ||
      !value[1].is_string() || value[0].get_ref<const std::string&>() != TOKEN) {
    return std::nullopt;
  }
  return value[1].get<std::string>();
}

// json_string(text): ASCII, one JSON string, holding `text` with its invalid parts replaced.
void check_answer(std::string_view text) {
  const std::string answer = gui::app::json_string(text);
  for (const char c : answer) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80);
  }
  const json read = check_json_line(answer);
  FUZZ_CHECK(read.is_string() && read.get_ref<const std::string&>() == text::valid_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view arguments(reinterpret_cast<const char*>(data), size);
  const auto message = gui::app::posted_message(arguments, TOKEN);
  const auto modelled = modelled_message(arguments);
  if (message) {
    FUZZ_CHECK(modelled && *message == *modelled);
    check_answer(*message);
  } else {
    FUZZ_CHECK(message.error() == gui::app::NOT_OUR_PAGE);
    // What the model takes passes while it is no longer than a message may be; a longer call
    // may be refused unread.
    FUZZ_CHECK(!modelled || arguments.size() > gui::app::MAX_MESSAGE_BYTES);
  }
  check_answer(arguments);
  return 0;
}
