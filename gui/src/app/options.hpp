#pragma once
// The application's command line, both options for tests: --automation hands the window to
// WebDriver, --stop-timings=FILE appends the instants of each stop request to FILE. The
// instrumentation lives here, behind the page's message handler, so the start-up in main knows
// nothing of it.
//
// Threads: parse_options on the main thread before anything starts; the handler a StopTimings
// wraps is called where the page's messages arrive, the main thread.

#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/window.hpp"

namespace gui::app {

// The file the instants of each stop request and its kill are written to, shared by the
// handlers it wrapped.
class StopTimings {
 public:
  // Appends to the file at `path`; none when it cannot be opened.
  [[nodiscard]] static std::optional<StopTimings> open(const std::string& path);

  // `handler` as it is, writing "stop {received} {done}" (steady-clock nanoseconds, one line,
  // flushed) around each stop_mining call it is given: the stop has killed the miner by then.
  [[nodiscard]] MessageHandler wrap(MessageHandler handler) const;

 private:
  explicit StopTimings(std::shared_ptr<std::ofstream> file) : file_(std::move(file)) {}
  std::shared_ptr<std::ofstream> file_;
};

struct AppOptions {
  WindowOptions window;
  std::optional<StopTimings> stop_timings;
};

// The options of the command line, whose first entry (the program) is skipped. Errors, the full
// line without its line end: "kyv-miner-gui: cannot write {argument}" for a timings file that
// cannot be opened, "kyv-miner-gui: unknown option: {argument} (the options are --automation and
// --stop-timings=FILE, for tests)"; the first faulty argument in order decides.
[[nodiscard]] std::expected<AppOptions, std::string> parse_options(
    const std::vector<std::string>& arguments);

}  // namespace gui::app
