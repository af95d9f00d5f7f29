// A console stand-in for the window, for end-to-end tests: it speaks the bridge as JSON lines.
// Each stdin line {"id": N, "command": "...", "args": {...}} is answered on stdout with
// {"id": N, "ok": value} or {"id": N, "error": "text"}; every event is written as
// {"event": "name", "payload": value}. It ends when stdin ends.
//   console_host [--beside FOLDER] [--leak-fd FILE]
// --beside: act as if the application's executable lay in FOLDER (where kyv-miner is looked
// for); --leak-fd: keep FILE open as an inheritable descriptor (POSIX), to show that nothing of
// the host reaches the miner.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "host.hpp"
#include "platform/process.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace {

void write_line(const nlohmann::json& line) {
  platform::write_stdout(line.dump() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  const auto args = platform::command_line(argc, argv);
  gui::HostOptions options;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--beside") {
      options.executable = std::filesystem::path(args[i + 1]) / "kyv-miner-gui";
    } else if (args[i] == "--leak-fd") {
      (void)std::fopen(args[i + 1].c_str(), "r");  // deliberately inheritable, never closed
    }
  }
  gui::Host host(
      [](std::string_view event, const nlohmann::json& payload) {
        write_line({{"event", event}, {"payload", payload}});
      },
      options);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto call = text::read_json(line, {.max_depth = gui::MAX_JSON_DEPTH});
    if (!call || !call->is_object() || !call->contains("command") ||
        !(*call)["command"].is_string()) {
      write_line({{"error", "not a call: " + text::valid_utf8(line.substr(0, 200))}});
      continue;
    }
    const nlohmann::json id = call->value("id", nlohmann::json(nullptr));
    host.invoke(call->value("command", ""), call->value("args", nlohmann::json(nullptr)),
                [id](gui::Reply reply) {
                  if (reply) {
                    write_line({{"id", id}, {"ok", *reply}});
                  } else {
                    write_line({{"id", id}, {"error", reply.error()}});
                  }
                });
  }
  platform::exit_process(0);
}
