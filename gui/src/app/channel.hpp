#pragma once
// The host's side of the page's one message channel, the same for every window: it decodes
// what bridge.js sends, hands calls to the core or to the desktop's address opener, and words
// the replies and the event deliveries. The window only moves texts to and from the page.
//
// Threads: every member runs on the window's main thread. Replies that the core gives on other
// threads (probe_hardware) come back to the main thread through the MainQueue; the page takes
// the core's events from the Deliveries, asking for each delivery over the same channel.

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "app/deliveries.hpp"
#include "app/main_queue.hpp"
#include "core/host.hpp"

namespace gui::app {

// A page message is at most this long; settings and start options are a few hundred bytes.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;
// and nested at most this deep (the page's values nest two or three levels).
inline constexpr int MAX_MESSAGE_DEPTH = 32;

struct InvokeCall {
  std::string command;
  nlohmann::json args;  // an object, or null for {}
};
struct OpenCall {
  std::string url;
};
// `page`: the asking document's own mark (empty from a bridge that sends none).
struct EventsCall {
  std::string page;
};
using PageCall = std::variant<InvokeCall, OpenCall, EventsCall>;

// The refusal of a message longer than MAX_MESSAGE_BYTES, for a window that can tell that
// length before it takes the text.
[[nodiscard]] std::string overlong_message_error();

// Decodes one message of bridge.js: {"call": "invoke", "command": text, "args": value},
// {"call": "openExternal", "url": text} or {"call": "events", "page": text} (the next delivery of
// events). Anything else, an overlong or too deeply nested text among it, is an error text.
[[nodiscard]] std::expected<PageCall, std::string> decode_page_message(std::string_view text);

// The reply bridge.js reads: {"ok": value} or {"error": text}.
[[nodiscard]] std::string reply_text(const gui::Reply& reply);

// The bytes of a "miner-log" text the page receives; the page shows no more of a line.
inline constexpr std::size_t MAX_LOG_TEXT = 4096;

// One event as a delivery holds it: the JSON text [name, payload]. A "miner-log" text longer
// than MAX_LOG_TEXT bytes is cut there, between characters, and the payload says how many bytes
// were left out: {"text": head, "cut": n}. Every other payload goes whole.
[[nodiscard]] std::string event_text(std::string_view event, const nlohmann::json& payload);

// The reply to {"call": "events"}: {"ok": delivery}, `delivery` being a JSON array text.
[[nodiscard]] std::string delivery_reply(std::string_view delivery);

// Opens an address with the desktop's default handler (the system browser for https:); the
// error is the system's text. Called on the main thread; it may answer later, on the main
// thread too.
using OpenUri = std::function<void(const std::string& uri,
                                   std::function<void(std::expected<void, std::string>)> done)>;

class Channel {
 public:
  // Takes each call's reply text, once, on the main thread.
  using Answer = std::function<void(std::string reply)>;

  Channel(gui::Host& host, MainQueue& main, Deliveries& events, OpenUri open_uri);

  // One message from the page.
  void receive(std::string_view text, Answer answer);

 private:
  gui::Host& host_;
  MainQueue& main_;
  Deliveries& events_;
  OpenUri open_uri_;
};

}  // namespace gui::app
