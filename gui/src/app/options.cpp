// The application's command line and the tests' stop timings.
#include "app/options.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "app/channel.hpp"

namespace gui::app {

std::optional<StopTimings> StopTimings::open(const std::string& path) {
  auto file = std::make_shared<std::ofstream>(path, std::ios::app);
  if (!*file) {
    return std::nullopt;
  }
  return StopTimings(std::move(file));
}

MessageHandler StopTimings::wrap(MessageHandler handler) const {
  return
      [handler = std::move(handler), file = file_](std::string_view text, Channel::Answer answer) {
        const auto received = std::chrono::steady_clock::now();
        handler(text, std::move(answer));  // a stop kills the miner before it returns
        const auto done = std::chrono::steady_clock::now();
        const auto call = decode_page_message(text);
        const auto* invoke = call ? std::get_if<InvokeCall>(&*call) : nullptr;
        if (invoke != nullptr && invoke->command == "stop_mining") {
          const auto ns = [](auto instant) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch())
                .count();
          };
          *file << "stop " << ns(received) << ' ' << ns(done) << std::endl;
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
