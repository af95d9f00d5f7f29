#pragma once
// The application's command line, both options for tests: --automation hands the window to
// WebDriver, --stop-timings=FILE appends to FILE the instants of each stop request and what
// crossed to the page after it. The instrumentation lives here, behind the page's message
// handler, so the start-up in main knows nothing of it.
//
// Threads: parse_options on the main thread before anything starts; the handler a StopTimings
// wraps is called where the page's messages arrive, the main thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/window.hpp"

namespace gui::app {

// The file the instants of each stop request and its kill are written to, with what the page
// was given after it, shared by the handlers it wrapped.
class StopTimings {
 public:
  // Appends to the file at `path`; none when it cannot be opened.
  [[nodiscard]] static std::optional<StopTimings> open(const std::string& path);

  // `handler` as it is, writing one flushed line for each stop_mining call it is given,
  // "stop {received} {done}" (steady-clock nanoseconds around the call: the stop has killed the
  // miner by then), and once the page has been given "miner-stopped", "after-stop {deliveries}
  // {events} {bytes} {before}": the event deliveries answered after the stop's call had
  // returned, up to and with the one that held "miner-stopped", their events and the bytes of
  // their replies, and the bytes of the last reply before the stop, which the page may still
  // have been working through (it asks for a delivery only once it has taken the one before).
  // Neither the page's own pace nor the machine's changes what the host held of the run when it
  // stopped, and so what crosses after it.
  [[nodiscard]] MessageHandler wrap(MessageHandler handler) const;

 private:
  struct Record;
  explicit StopTimings(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::shared_ptr<Record> record_;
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
