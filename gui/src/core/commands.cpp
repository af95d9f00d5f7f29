// The command dispatcher and the mining commands.
#include "commands.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "probe.hpp"
#include "settings.hpp"
#include "start_options.hpp"
#include "text/utf8.hpp"

namespace gui {

namespace {

using nlohmann::json;

// One argument of the call, or the framework's error naming the command and the key.
std::expected<const json*, std::string> argument(std::string_view command, const json& args,
                                                 const char* key) {
  const auto found = args.find(key);
  if (found == args.end()) {
    return std::unexpected("command " + std::string(command) + " missing required key " + key);
  }
  return &*found;
}

// null, or an object with "kept" (where a file that held no settings was kept) and "warning"
// (the save took place but may not survive a crash), each when there is one.
Reply from(std::expected<SavedSettings, std::string> saved) {
  if (!saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (!saved->kept && !saved->warning) {
    return json(nullptr);
  }
  json answer = json::object();
  if (saved->kept) {
    answer["kept"] = text::valid_utf8(platform::path_text(*saved->kept));
  }
  if (saved->warning) {
    answer["warning"] = std::move(*saved->warning);
  }
  return answer;
}

}  // namespace

std::expected<std::filesystem::path, std::string> App::miner_program() const {
  if (!executable) {
    return std::unexpected(executable.error());
  }
  return miner_sidecar_command(*executable);
}

Reply start_mining(const std::shared_ptr<App>& app, const json& opts) {
  auto arguments = start_arguments(opts, app->default_pool_host);
  if (!arguments) {
    return std::unexpected(std::move(arguments.error()));
  }
  if (app->state.is_mining()) {
    return std::unexpected(std::string("Already mining"));
  }
  auto program = app->miner_program();
  if (!program) {
    return std::unexpected("miner binary not found: " + text::valid_utf8(program.error()));
  }
  auto started = platform::start_child(*program, *arguments);
  if (!started) {
    // The path says where the miner was looked for; the system's text alone does not.
    return std::unexpected(
        "could not start the miner: " + text::valid_utf8(platform::path_text(*program)) + ": " +
        text::valid_utf8(started.error()));
  }
  // Stored before the relay exists, so the relay cannot see the run's end before its start.
  const std::uint64_t id = app->state.store(std::move(started->child));
  auto relay = platform::start_thread(
      "miner-relay",
      [app, id,
       events = std::make_shared<platform::ChildEvents>(std::move(started->events))]() mutable {
        forward_miner_output(app->emitter, app->state, std::move(*events), id);
      });
  if (!relay) {
    if (auto child = app->state.take()) {
      (void)child->kill();
    }
    return std::unexpected("could not start the miner: " + text::valid_utf8(relay.error()));
  }
  return json(nullptr);
}

Reply stop_mining(App& app) {
  std::optional<platform::Child> child = app.state.take();
  if (!child) {
    return json(nullptr);  // stopping while idle is no error
  }
  auto killed = child->kill();
  if (!killed) {
    return std::unexpected("could not stop the miner: " + text::valid_utf8(killed.error()));
  }
  return json(nullptr);
}

Reply is_mining(App& app) {
  return json(app.state.is_mining());
}

bool invoke_handler(const std::shared_ptr<App>& app, std::string_view command, const json& args,
                    const Responder& respond) {
  if (command == "is_mining") {
    respond(is_mining(*app));
  } else if (command == "stop_mining") {
    respond(stop_mining(*app));
  } else if (command == "start_mining") {
    auto opts = argument(command, args, "opts");
    respond(opts ? start_mining(app, **opts) : Reply(std::unexpected(opts.error())));
  } else if (command == "load_settings") {
    auto path = settings_path();
    respond(path ? load_settings(*path) : Reply(std::unexpected(path.error())));
  } else if (command == "save_settings") {
    auto settings = argument(command, args, "settings");
    if (!settings) {
      respond(std::unexpected(settings.error()));
      return true;
    }
    auto path = settings_path();  // sought before the value's shape is looked at
    respond(path ? from(save_settings(*path, **settings)) : Reply(std::unexpected(path.error())));
  } else if (command == "probe_hardware") {
    auto started = platform::start_thread(
        "probe", [program = app->miner_program(), respond] { respond(probe_hardware(program)); });
    if (!started) {
      respond(std::unexpected("probe failed: " + text::valid_utf8(started.error())));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace gui
