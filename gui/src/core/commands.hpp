#pragma once
// The command dispatcher: the six commands of the page, by name, with their arguments taken
// from the call's argument object.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host.hpp"
#include "miner_state.hpp"
#include "relay.hpp"

namespace gui {

// What the commands and the relays share for the life of the process.
struct App {
  App(EventSink sink, std::expected<std::filesystem::path, std::string> executable,
      std::string default_pool_host)
      : emitter(std::move(sink)),
        executable(std::move(executable)),
        default_pool_host(std::move(default_pool_host)) {}

  // The miner program beside the executable, or the builder's error text.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> miner_program() const;

  EventEmitter emitter;
  MinerState state;
  // The application's executable, or the system's text why it is not known.
  const std::expected<std::filesystem::path, std::string> executable;
  const std::string default_pool_host;
};

// Runs `command` and answers `respond` once: on this thread, except probe_hardware, which
// answers from a thread of its own. False, with no answer, when the name is none of the six.
bool invoke_handler(const std::shared_ptr<App>& app, std::string_view command,
                    const nlohmann::json& args, const Responder& respond);

// The commands themselves; `args` is the call's argument object.
[[nodiscard]] Reply start_mining(const std::shared_ptr<App>& app, const nlohmann::json& opts);
[[nodiscard]] Reply stop_mining(App& app);
[[nodiscard]] Reply is_mining(App& app);

}  // namespace gui
