// kyv-miner-gui: builds the context, the host core and the one window, then hands the main
// thread to the window's main loop until the window is closed. The process then ends at once,
// without static destructors, so relay threads still waiting on a miner never see torn-down
// state; a miner that runs is left running.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channel.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/main_queue.hpp"
#include "app/window.hpp"
#include "core/host.hpp"
#include "platform/process.hpp"

namespace {

using gui::app::EXIT_START_FAILURE;
constexpr int EXIT_USAGE = 2;

[[noreturn]] void fail(const std::string& line) {
  platform::write_stderr(line + "\n");
  platform::exit_process(EXIT_START_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  gui::app::WindowOptions options;
  const std::vector<std::string> arguments = platform::command_line(argc, argv);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--automation") {
      options.automation = true;
    } else {
      platform::write_stderr("kyv-miner-gui: unknown option: " + arguments[i] +
                             " (the only option is --automation, for tests)\n");
      platform::exit_process(EXIT_USAGE);
    }
  }

  // Built where it is needed: the desktop framework's thread for this has no counterpart here.
  auto built = gui::app::create_context();
  if (!built) {
    fail("the application context failed during creation: " + built.error());
  }
  const gui::app::AppContext context = std::move(*built);
  gui::app::MainQueue main_queue;
  std::unique_ptr<gui::app::Window> window;

  // Events come from the core's threads; each becomes one script run on the main thread, in
  // the order the core emitted them.
  gui::Host host([&main_queue, &window](std::string_view event, const nlohmann::json& payload) {
    main_queue.post([&window, script = gui::app::event_script(event, payload)] {
      if (window) {
        window->run_script(script);
      }
    });
  });
  gui::app::Channel channel(host, main_queue, [&window](const std::string& uri, auto done) {
    window->open_uri(uri, std::move(done));
  });

  auto opened = gui::app::open_window(
      context, main_queue,
      [&channel](std::string_view text, gui::app::Channel::Answer answer) {
        channel.receive(text, std::move(answer));
      },
      options);
  if (!opened) {
    fail(std::string(gui::app::START_FAILURE) + ": " + opened.error());
  }
  window = std::move(*opened);
  window->run();
  platform::exit_process(0);
}
