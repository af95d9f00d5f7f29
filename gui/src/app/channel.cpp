#include "app/channel.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/open_rule.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace gui::app {

namespace {

using Json = nlohmann::json;

// Parses without letting a hostile nesting grow the value, whose copies and printing recurse.
std::expected<Json, std::string> parse_bounded(std::string_view message) {
  auto value = text::read_json(message, {.max_depth = MAX_MESSAGE_DEPTH});
  if (value) {
    return std::move(*value);
  }
  if (value.error().kind == text::JsonError::Kind::too_deep) {
    return std::unexpected("the message nests deeper than " + std::to_string(MAX_MESSAGE_DEPTH) +
                           " levels");
  }
  return std::unexpected(std::string("the message is not JSON"));
}

const std::string* string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::string overlong_message_error() {
  return "the message is longer than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
}

std::expected<PageCall, std::string> decode_page_message(std::string_view text) {
  if (text.size() > MAX_MESSAGE_BYTES) {
    return std::unexpected(overlong_message_error());
  }
  auto value = parse_bounded(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (!value->is_object()) {
    return std::unexpected(std::string("the message is not an object"));
  }
  const std::string* kind = string_member(*value, "call");
  if (kind != nullptr && *kind == "invoke") {
    const std::string* command = string_member(*value, "command");
    if (command == nullptr) {
      return std::unexpected(std::string("the call names no command"));
    }
    const auto args = value->find("args");
    if (args != value->end() && !args->is_object() && !args->is_null()) {
      return std::unexpected("the arguments of " + *command + " are not an object");
    }
    return InvokeCall{*command, args == value->end() ? Json(nullptr) : std::move(*args)};
  }
  if (kind != nullptr && *kind == "openExternal") {
    const std::string* url = string_member(*value, "url");
    if (url == nullptr) {
      return std::unexpected(std::string("openExternal needs an address"));
    }
    return OpenCall{*url};
  }
  if (kind != nullptr && *kind == "events") {
    const std::string* page = string_member(*value, "page");
    return EventsCall{page == nullptr ? std::string() : *page};
  }
  return std::unexpected(std::string("the message is no call of the bridge"));
}

std::string reply_text(const gui::Reply& reply) {
  const Json answer = reply ? Json{{"ok", *reply}} : Json{{"error", reply.error()}};
  // The core's texts are valid UTF-8; the replacement keeps an odd one from throwing here.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The "miner-log" payload cut to MAX_LOG_TEXT bytes, or nothing when it goes whole.
std::optional<Json> cut_log(std::string_view event, const Json& payload) {
  if (event != "miner-log" || !payload.is_object()) {
    return std::nullopt;
  }
  const auto text = payload.find("text");
  if (text == payload.end() || !text->is_string()) {
    return std::nullopt;
  }
  const auto& line = text->get_ref<const std::string&>();
  if (line.size() <= MAX_LOG_TEXT) {
    return std::nullopt;
  }
  std::size_t end = MAX_LOG_TEXT;
  while (end > 0 && text::is_utf8_continuation(line[end])) {
    --end;  // not inside a character
  }
  return Json{{"text", line.substr(0, end)}, {"cut", line.size() - end}};
}

}  // namespace

std::string event_text(std::string_view event, const nlohmann::json& payload) {
  const auto dump = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  const std::optional<Json> cut = cut_log(event, payload);
  std::string text(1, '[');
  text.append(dump(Json(std::string(event)))).append(1, ',');
  text.append(dump(cut ? *cut : payload)).append(1, ']');
  return text;
}

std::string delivery_reply(std::string_view delivery) {
  constexpr std::string_view OPEN = R"({"ok":)";
  std::string reply;
  reply.reserve(OPEN.size() + delivery.size() + 1);
  reply.append(OPEN).append(delivery).push_back('}');
  return reply;
}

Channel::Channel(gui::Host& host, MainQueue& main, Deliveries& events, OpenUri open_uri)
    : host_(host), main_(main), events_(events), open_uri_(std::move(open_uri)) {}

void Channel::receive(std::string_view text, Answer answer) {
  auto call = decode_page_message(text);
  if (!call) {
    answer(reply_text(std::unexpected(call.error())));
    return;
  }
  if (auto* open = std::get_if<OpenCall>(&*call)) {
    if (!may_open_address(open->url)) {
      answer(reply_text(std::unexpected("refused to open " + open->url +
                                        ": only mailto:, tel:, http:// and https:// addresses")));
      return;
    }
    open_uri_(open->url, [answer = std::move(answer)](std::expected<void, std::string> opened) {
      answer(
          reply_text(opened ? gui::Reply(nullptr) : gui::Reply(std::unexpected(opened.error()))));
    });
    return;
  }
  if (auto* events = std::get_if<EventsCall>(&*call)) {
    events_.pull(events->page, [answer = std::move(answer)](std::string delivery) {
      answer(delivery_reply(delivery));
    });
    return;
  }
  auto& invoke = std::get<InvokeCall>(*call);
  // A reply given inside invoke() on this thread goes out at once, ahead of any event the
  // call caused (a miner that fails at once must not look stopped before it looked started);
  // a later one, from the core's threads, takes its turn behind the events on the main queue.
  struct Pending {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> inside{true};
  };
  auto pending = std::make_shared<Pending>();
  auto shared_answer = std::make_shared<Answer>(std::move(answer));
  host_.invoke(invoke.command, invoke.args, [pending, shared_answer, this](gui::Reply reply) {
    std::string text = reply_text(reply);
    if (pending->inside && std::this_thread::get_id() == pending->caller) {
      (*shared_answer)(std::move(text));
      return;
    }
    main_.post(
        [shared_answer, text = std::move(text)]() mutable { (*shared_answer)(std::move(text)); });
  });
  pending->inside = false;
}

}  // namespace gui::app
