#pragma once
// The window seam: the one window with the embedded page, on the desktop's web view. One
// implementation per system (window_gtk.cpp: GTK 3 and WebKitGTK 4.1; window_win.cpp: the
// webview library on WebView2); everything below it (the context, the channel, the core) is the
// same on every system.
//
// Threads: open_window and every member but run_after run on the process's main thread, which
// the window's main loop owns from run() on.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/context.hpp"
#include "app/main_queue.hpp"

namespace gui::app {

struct WindowOptions {
  // Lets the web view's WebDriver take the window over (tests only).
  bool automation = false;
};

class Window {
 public:
  virtual ~Window() = default;

  // Any thread: runs `task` on the main thread once `delay` has passed (at once for zero).
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Hands `uri` to the desktop's default handler for its scheme; `done` gets the outcome on
  // the main thread, now or later.
  virtual void open_uri(const std::string& uri,
                        std::function<void(std::expected<void, std::string>)> done) = 0;

  // Shows the window with the start page and runs the main loop until the window is closed.
  virtual void run() = 0;
};

// Called with each message of the page's channel and the function that takes its one reply.
using MessageHandler = std::function<void(std::string_view text, Channel::Answer answer)>;

// Called on the main thread with a line for the activity log, when the page's web view ended
// unexpectedly and the page is being loaded again.
using ViewRestarted = std::function<void(std::string line)>;

// Starts the window toolkit and builds the window, its web view and the pages' scheme; the
// main queue is drained on the main loop from here on. The error describes why no window can
// be opened (no display, for one). `context` must outlive the window.
[[nodiscard]] std::expected<std::unique_ptr<Window>, std::string> open_window(
    const AppContext& context, MainQueue& main, MessageHandler on_message, ViewRestarted on_restart,
    const WindowOptions& options);

// Shows a start-up failure's line where the user sees it, on a system whose GUI programs have
// no standard error anyone reads (Windows: a message box, left out when the environment has
// KYV_GUI_NO_DIALOGS=1, for tests); nothing elsewhere. Main thread; returns once the user has
// seen it.
void show_start_failure(const std::string& line);

}  // namespace gui::app
