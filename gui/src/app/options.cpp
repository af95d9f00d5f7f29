// The application's command line and the tests' record of each stop.
#include "app/options.hpp"

#include <chrono>
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <variant>

#include "app/channel.hpp"
#include "core/host.hpp"
#include "text/json.hpp"

namespace gui::app {

struct StopTimings::Record {
  std::ofstream file;
  // From a stop's return to the delivery that holds "miner-stopped"; main thread only.
  bool counting = false;
  std::size_t deliveries = 0;
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::size_t last_bytes = 0;  // of the latest delivery
  std::size_t before = 0;      // of the latest delivery before the stop

  void note_delivery(std::string_view reply) {
    last_bytes = reply.size();
    if (!counting) {
      return;
    }
    ++deliveries;
    bytes += reply.size();
    // {"ok": [[name, payload], ...]}: the payloads nest as deep as the host reads.
    const auto value = text::read_json(reply, {.max_depth = gui::MAX_JSON_DEPTH + 3});
    if (!value || !value->is_object()) {
      return;
    }
    const auto delivery = value->find("ok");
    if (delivery == value->end() || !delivery->is_array()) {
      return;
    }
    events += delivery->size();
    for (const nlohmann::json& event : *delivery) {
      if (event.is_array() && !event.empty() && event[0] == "miner-stopped") {
        file << "after-stop " << deliveries << ' ' << events << ' ' << bytes << ' ' << before
             << std::endl;
        counting = false;
        return;
      }
    }
  }
};

std::optional<StopTimings> StopTimings::open(const std::string& path) {
  auto record = std::make_shared<Record>();
  record->file.open(path, std::ios::app);
  if (!record->file) {
    return std::nullopt;
  }
  return StopTimings(std::move(record));
}

MessageHandler StopTimings::wrap(MessageHandler handler) const {
  return [handler = std::move(handler), record = record_](std::string_view text,
                                                          Channel::Answer answer) {
    const auto call = decode_page_message(text);
    if (call && std::holds_alternative<EventsCall>(*call)) {
      answer = [record, answer = std::move(answer)](std::string reply) {
        record->note_delivery(reply);
        answer(std::move(reply));
      };
    }
    const auto received = std::chrono::steady_clock::now();
    handler(text, std::move(answer));  // a stop kills the miner before it returns
    const auto done = std::chrono::steady_clock::now();
    const auto* invoke = call ? std::get_if<InvokeCall>(&*call) : nullptr;
    if (invoke != nullptr && invoke->command == "stop_mining") {
      const auto ns = [](auto instant) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch())
            .count();
      };
      record->file << "stop " << ns(received) << ' ' << ns(done) << std::endl;
      if (!record->counting) {
        record->counting = true;
        record->deliveries = record->events = record->bytes = 0;
        record->before = record->last_bytes;
      }
    }
  };
}

std::expected<AppOptions, std::string> parse_options(const std::vector<std::string>& arguments) {
  constexpr std::string_view TIMINGS = "--stop-timings=";
  AppOptions options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--automation") {
      options.window.automation = true;
    } else if (argument.starts_with(TIMINGS) && argument.size() > TIMINGS.size()) {
      options.stop_timings = StopTimings::open(argument.substr(TIMINGS.size()));
      if (!options.stop_timings) {
        return std::unexpected("kyv-miner-gui: cannot write " + argument);
      }
    } else {
      return std::unexpected("kyv-miner-gui: unknown option: " + argument +
                             " (the options are --automation and --stop-timings=FILE, for "
                             "tests)");
    }
  }
  return options;
}

}  // namespace gui::app
