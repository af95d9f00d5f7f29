#pragma once
// The relay of a mining run's output to the page: every standard-output line that is one JSON
// text becomes "miner-event" with its value, every other non-blank line of either stream
// "miner-log", and the run's end "miner-stopped" with how it ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host.hpp"
#include "miner_state.hpp"
#include "platform/child.hpp"

namespace gui {

// The one way events leave the core: one at a time, in one order for all runs.
class EventEmitter {
 public:
  explicit EventEmitter(EventSink sink) : sink_(std::move(sink)) {}

  // Sends one event; a sink that throws loses that event only.
  void emit(std::string_view event, const nlohmann::json& payload);

  // Runs `decide` and, when it answers an event, sends it, with no other event in between: a
  // run's end is checked and reported as one step against newer runs' events.
  void emit_if(std::string_view event,
               const std::function<std::optional<nlohmann::json>()>& decide);

 private:
  bool send(std::string_view event, const nlohmann::json& payload) noexcept;
  std::mutex mutex_;
  EventSink sink_;
};

struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

// What one output line becomes: decoded as UTF-8 (invalid bytes as U+FFFD) and trimmed of
// Unicode white space; nothing when blank. A standard-output line that parses as one JSON text
// of at most 64 levels gives "miner-event" with its value; any other line "miner-log".
[[nodiscard]] std::optional<PageEvent> event_for_line(bool from_stdout, std::string_view bytes);

// The payload of "miner-stopped": the exit code; for a miner ended by a signal other than the
// stop's, {"code": null, "signal": n, "signal_name": "SIGSEGV"}; null when neither is known.
[[nodiscard]] nlohmann::json stopped_payload(std::optional<int> exit_code,
                                             std::optional<int> signal);

// Reads run `id`'s events until the stream ends and relays them. At the termination it
// empties `state` if it still holds this run and sends "miner-stopped" (the code, or null)
// only when no newer run has been stored. Runs on the relay's own thread.
void forward_miner_output(EventEmitter& emitter, MinerState& state, platform::ChildEvents events,
                          std::uint64_t id);

}  // namespace gui
