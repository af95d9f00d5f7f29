// The relay of the miner's output.
#include "relay.hpp"

#include "text/json.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace gui {

void EventEmitter::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  send(event, payload);
}

void EventEmitter::emit_if(std::string_view event,
                           const std::function<std::optional<nlohmann::json>()>& decide) {
  std::lock_guard lock(mutex_);
  if (std::optional<nlohmann::json> payload = decide()) {
    send(event, *payload);
  }
}

bool EventEmitter::send(std::string_view event, const nlohmann::json& payload) noexcept {
  try {
    sink_(event, payload);
    return true;
  } catch (...) {
    return false;  // a failed emission is ignored
  }
}

std::optional<PageEvent> event_for_line(bool from_stdout, std::string_view bytes) {
  const std::string text = text::valid_utf8(bytes);
  const std::string_view line = text::trim_white_space(text);
  if (line.empty()) {
    return std::nullopt;
  }
  if (from_stdout) {
    if (auto value = text::read_json(line, {.max_depth = MAX_JSON_DEPTH})) {
      return PageEvent{"miner-event", std::move(*value)};
    }
  }
  return PageEvent{"miner-log", nlohmann::json{{"text", line}}};
}

nlohmann::json stopped_payload(std::optional<int> exit_code, std::optional<int> signal) {
  if (exit_code) {
    return *exit_code;
  }
  if (signal) {
    return {
        {"code", nullptr}, {"signal", *signal}, {"signal_name", platform::signal_name(*signal)}};
  }
  return nullptr;
}

void forward_miner_output(EventEmitter& emitter, MinerState& state, platform::ChildEvents events,
                          std::uint64_t id) {
  using Kind = platform::ChildEvent::Kind;
  while (auto event = events.next()) {
    switch (event->kind) {
      case Kind::stdout_line:
      case Kind::stderr_line:
        if (auto page = event_for_line(event->kind == Kind::stdout_line, event->text)) {
          emitter.emit(page->name, page->payload);
        }
        break;
      case Kind::error:
        break;  // a failed read or wait; the stream ends after it if the wait failed
      case Kind::terminated:
        emitter.emit_if("miner-stopped", [&]() -> std::optional<nlohmann::json> {
          if (!state.finish(id)) {
            return std::nullopt;  // a newer run is the page's now
          }
          return stopped_payload(event->exit_code, event->signal);
        });
        return;
    }
  }
}

}  // namespace gui
