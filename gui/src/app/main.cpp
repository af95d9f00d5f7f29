// kyv-miner-gui: builds the context, the host core and the one window, then hands the main
// thread to the window's main loop until the window is closed. The process then ends at once,
// without static destructors, so relay threads still waiting on a miner never see torn-down
// state; a miner that runs is left running.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channel.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/deliveries.hpp"
#include "app/main_queue.hpp"
#include "app/options.hpp"
#include "app/window.hpp"
#include "core/host.hpp"
#include "platform/process.hpp"

namespace {

using gui::app::EXIT_START_FAILURE;
constexpr int EXIT_USAGE = 2;

[[noreturn]] void fail(const std::string& line) {
  platform::write_stderr(line + "\n");
  gui::app::show_start_failure(line);
  platform::exit_process(EXIT_START_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  platform::restrict_library_search_path();
  const std::vector<std::string> arguments = platform::command_line(argc, argv);
  auto options = gui::app::parse_options(arguments);
  if (!options) {
    platform::write_stderr(options.error() + "\n");
    platform::exit_process(EXIT_USAGE);
  }

  // Built where it is needed: the desktop framework's thread for this has no counterpart here.
  auto built = gui::app::create_context();
  if (!built) {
    fail("the application context failed during creation: " + built.error());
  }
  const gui::app::AppContext context = std::move(*built);
  gui::app::MainQueue main_queue;
  std::unique_ptr<gui::app::Window> window;

  // Events come from the core's threads and wait there until the page takes them, a batch at
  // a time: a page that falls behind holds back the reading of the miner's output. The page
  // asks for deliveries only once it has loaded, so `window` exists whenever a pump is asked.
  gui::app::Deliveries deliveries({}, [&window, &deliveries](auto delay) {
    window->run_after(std::chrono::ceil<std::chrono::milliseconds>(delay),
                      [&deliveries] { deliveries.pump(); });
  });
  gui::Host host([&deliveries](std::string_view event, const nlohmann::json& payload) {
    deliveries.put(gui::app::event_text(event, payload), gui::app::role_of(event, payload));
  });
  gui::app::Channel channel(
      host, main_queue, deliveries,
      [&window](const std::string& uri, auto done) { window->open_uri(uri, std::move(done)); });

  gui::app::MessageHandler receive = [&channel](std::string_view text,
                                                gui::app::Channel::Answer answer) {
    channel.receive(text, std::move(answer));
  };
  if (options->stop_timings) {
    receive = options->stop_timings->wrap(std::move(receive));
  }
  auto opened = gui::app::open_window(
      context, main_queue, receive,
      [&deliveries](std::string line) {
        platform::write_stderr("kyv-miner-gui: " + line + "\n");
        // The dead document's waiting request must not take what is meant for the new page.
        deliveries.document_ended();
        deliveries.add(gui::app::event_text("miner-log", nlohmann::json{{"text", line}}));
      },
      options->window);
  if (!opened) {
    fail(std::string(gui::app::START_FAILURE) + ": " + opened.error());
  }
  window = std::move(*opened);
  window->run();
  deliveries.close();
  platform::exit_process(0);
}
