// The window on Windows: the webview C library (libwebview.dll, on WebView2) from the
// application's folder. The library serves no scheme of its own, so the page is written into
// the user's local application-data folder at every start and shown from there; its file:
// origin and the web view's data folder beside it stay the same from run to run, and with
// them the page's local storage. The page reaches the host through one bound function that
// answers only calls carrying this process's token (app/host_post.hpp); every file: document
// shares that origin and storage, so the page takes nothing from the storage that could change
// what the application does, and a foreign top-level document makes the window show the page
// again.
//
// Start-up failures show a message box besides the line on standard error, which for a GUI
// program reaches nobody; for tests, KYV_GUI_NO_DIALOGS=1 in the environment leaves the box out.
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <dwmapi.h>
#include <shellapi.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "app/config.hpp"
#include "app/file_page.hpp"
#include "app/host_post.hpp"
#include "app/web_view_win.hpp"
#include "app/window.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/text_win.hpp"

namespace gui::app {

namespace {

constexpr std::string_view WEBVIEW2_DOWNLOAD =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
// Where WebView2 takes a user data folder given to it from outside.
constexpr const char* WEBVIEW2_DATA_VARIABLE = "WEBVIEW2_USER_DATA_FOLDER";
// The window attribute for a dark title bar: 20 from Windows 10 20H1 on, 19 before.
constexpr DWORD DARK_TITLE_BAR = 20;
constexpr DWORD DARK_TITLE_BAR_BEFORE_20H1 = 19;
constexpr int APPLICATION_ICON = 32512;
constexpr std::size_t TOKEN_BYTES = 16;

using Task = std::function<void()>;

// Tasks that are due later, handed to the library's dispatch when their time comes, by one
// thread of its own that waits for the earliest. Shared with that thread, which outlives
// every other owner.
class DelayedTasks {
 public:
  using Dispatch = std::function<void(Task)>;

  static std::shared_ptr<DelayedTasks> start(Dispatch dispatch) {
    auto tasks = std::make_shared<DelayedTasks>(std::move(dispatch));
    auto started = platform::start_thread("kyv-gui-timers", [tasks] { tasks->serve(); });
    if (!started) {
      return nullptr;
    }
    return tasks;
  }

  explicit DelayedTasks(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

  void add(std::chrono::milliseconds delay, Task task) {
    {
      std::lock_guard lock(mutex_);
      due_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    changed_.notify_one();
  }

 private:
  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      Task task = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      dispatch_(std::move(task));
      lock.lock();
    }
  }

  Dispatch dispatch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, Task> due_;
};

std::expected<std::string, std::string> fresh_token() {
  std::array<std::uint8_t, TOKEN_BYTES> random{};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::unexpected(std::string("the system gave no random bytes for the page's token"));
  }
  return token_text(random);
}

// Writes `bytes` to `path` unless it holds them already: a second instance's web view may be
// reading the file, and the page changes only with the application.
std::expected<void, std::string> write_page_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  // Read no more than the page's own size: a larger file differs anyway.
  if (auto old = platform::read_whole_file(path, bytes.size()); old && *old == bytes) {
    return {};
  }
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(platform::current_process_id()) + ".tmp";
  auto file = platform::OutputFile::create(temporary);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (auto written = file->write(bytes); !written) {
    return std::unexpected(written.error());
  }
  if (auto closed = file->close(); !closed) {
    return std::unexpected(closed.error());
  }
  if (auto replaced = platform::replace_file(temporary, path); !replaced) {
    std::filesystem::remove(temporary, error);
    return std::unexpected(replaced.error());
  }
  return {};
}

// Writes the page files into `folder` (the start page with its policy) and gives the start
// page's file: URL.
std::expected<std::string, std::string> write_page(const AppContext& context,
                                                   const std::filesystem::path& folder) {
  for (const std::string_view key : context.page_paths()) {
    const std::optional<PageResource> page = context.page(key);
    std::string bytes(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
    if (key == "/index.html") {
      auto with_policy = with_policy_meta(bytes, context.policy());
      if (!with_policy) {
        return std::unexpected(with_policy.error());
      }
      bytes = std::move(*with_policy);
    }
    // The keys are the build's own: "/name" or "/folder/name", never a step upwards.
    const std::filesystem::path path =
        folder / platform::path_from_utf8(std::string(key.substr(1)));
    if (auto written = write_page_file(path, bytes); !written) {
      return std::unexpected("could not write the page to " + platform::path_text(path) + ": " +
                             written.error());
    }
  }
  return file_url(platform::path_text(folder / "index.html"));
}

// Creates the web view with its data folder named in WEBVIEW2_USER_DATA_FOLDER: WebView2 reads
// it as the library creates its environment, and the library has no other way to give the
// folder. The variable is removed again as soon as the view exists, so that neither the miner
// nor a program a link opens inherits it (another WebView2 program would take our folder for
// its own). A folder the user named there stays, as the rest of the user's environment does.
std::expected<WebViewApi::Instance, std::string> create_view(
    const WebViewApi& api, const std::filesystem::path& data_folder) {
  const bool ours = !platform::get_env(WEBVIEW2_DATA_VARIABLE);
  if (ours) {
    if (auto set = platform::set_env(WEBVIEW2_DATA_VARIABLE, platform::path_text(data_folder));
        !set) {
      return std::unexpected("cannot name the web view's data folder: " + set.error());
    }
  }
  WebViewApi::Instance view = api.create(0, nullptr);
  if (ours) {
    if (auto removed = platform::unset_env(WEBVIEW2_DATA_VARIABLE); !removed) {
      return std::unexpected("cannot take the web view's data folder out of the environment: " +
                             removed.error());
    }
  }
  if (view == nullptr) {
    return std::unexpected("the Microsoft Edge WebView2 runtime is not installed (it is part " +
                           std::string("of Windows 11): download it from ") +
                           std::string(WEBVIEW2_DOWNLOAD));
  }
  return view;
}

class WinWindowImpl final : public Window {
 public:
  WinWindowImpl(WebViewLibrary library, MainQueue& main, MessageHandler on_message,
                std::string token, std::string page_url)
      : library_(std::move(library)),
        api_(library_.api),
        main_(main),
        on_message_(std::move(on_message)),
        token_(std::move(token)),
        page_url_(std::move(page_url)) {}

  std::expected<void, std::string> build(const AppContext& context,
                                         const std::filesystem::path& data_folder) {
    auto view = create_view(api_, data_folder);
    if (!view) {
      return std::unexpected(view.error());
    }
    view_ = *view;
    api_.set_title(view_, std::string(WINDOW_TITLE).c_str());
    api_.set_size(view_, WINDOW_WIDTH, WINDOW_HEIGHT, WebViewApi::HINT_NONE);
    api_.set_size(view_, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT, WebViewApi::HINT_MIN);
    dress_window(static_cast<HWND>(api_.get_window(view_)));

    // Bound before the bridge is added, so the functions are there when the bridge first runs.
    api_.bind(view_, HOST_POST_FUNCTION.data(), &host_post, this);
    api_.bind(view_, SHOW_PAGE_FUNCTION.data(), &show_page, this);
    api_.init(view_, script_for_page(context.bridge_script(), token_, page_url_).c_str());

    delayed_ = DelayedTasks::start([this](Task task) { dispatch(std::move(task)); });
    if (!delayed_) {
      return std::unexpected(std::string("the window's timer thread cannot be started"));
    }
    main_.set_wake([this] { dispatch([this] { main_.drain(); }); });
    return {};
  }

  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    if (delay <= std::chrono::milliseconds::zero()) {
      dispatch(std::move(task));
    } else {
      delayed_->add(delay, std::move(task));
    }
  }

  void open_uri(const std::string& uri,
                std::function<void(std::expected<void, std::string>)> done) override {
    const std::wstring wide = platform::win::to_utf16(uri);
    const auto result = reinterpret_cast<std::intptr_t>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) {
      done({});
      return;
    }
    done(std::unexpected(platform::win::error_text(GetLastError())));
  }

  void run() override {
    page_due_ = true;
    api_.navigate(view_, page_url_.c_str());
    api_.run(view_);
  }

 private:
  // Any thread: the library runs the task on the main thread.
  void dispatch(Task task) {
    auto* pending = new Task(std::move(task));
    const auto run = [](WebViewApi::Instance, void* arg) {
      std::unique_ptr<Task> owned(static_cast<Task*>(arg));
      (*owned)();
    };
    if (api_.dispatch(view_, run, pending) != 0) {
      delete pending;  // the loop has ended: nothing runs any more
    }
  }

  static void dress_window(HWND window) {
    if (window == nullptr) {
      return;
    }
    const BOOL dark = TRUE;
    if (FAILED(DwmSetWindowAttribute(window, DARK_TITLE_BAR, &dark, sizeof dark))) {
      DwmSetWindowAttribute(window, DARK_TITLE_BAR_BEFORE_20H1, &dark, sizeof dark);
    }
    const HINSTANCE self = GetModuleHandleW(nullptr);
    for (const auto& [which, metric_x, metric_y] :
         {std::tuple{ICON_BIG, SM_CXICON, SM_CYICON},
          std::tuple{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}}) {
      auto* icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(APPLICATION_ICON),
                                                 IMAGE_ICON, GetSystemMetrics(metric_x),
                                                 GetSystemMetrics(metric_y), LR_DEFAULTCOLOR));
      if (icon != nullptr) {
        SendMessageW(window, WM_SETICON, static_cast<WPARAM>(which),
                     reinterpret_cast<LPARAM>(icon));
      }
    }
  }

  // The library calls this on the main thread for each call of the bound function.
  static void host_post(const char* id, const char* arguments, void* self_pointer) {
    auto* self = static_cast<WinWindowImpl*>(self_pointer);
    auto message = posted_message(arguments != nullptr ? arguments : "", self->token_);
    std::string call_id = id != nullptr ? id : "";
    if (!message) {
      self->api_.return_result(self->view_, call_id.c_str(), 1,
                               json_string(message.error()).c_str());
      return;
    }
    self->page_due_ = false;  // the page is there
    self->on_message_(*message, [self, call_id = std::move(call_id)](std::string reply) {
      self->api_.return_result(self->view_, call_id.c_str(), 0, json_string(reply).c_str());
    });
  }

  // The library calls this on the main thread when the bridge runs in a top-level document that
  // is not the page. The page is loaded again once for each time it was there: while it has not
  // yet called since, another foreign document stays, so a page that does not load never sets
  // the window reloading for ever.
  static void show_page(const char* id, const char* /*arguments*/, void* self_pointer) {
    auto* self = static_cast<WinWindowImpl*>(self_pointer);
    if (!self->page_due_) {
      self->page_due_ = true;
      // Out of the library's message handler, after this call's answer.
      self->dispatch([self] { self->api_.navigate(self->view_, self->page_url_.c_str()); });
    }
    self->api_.return_result(self->view_, id != nullptr ? id : "", 0, "null");
  }

  WebViewLibrary library_;
  const WebViewApi& api_;
  MainQueue& main_;
  MessageHandler on_message_;
  std::string token_;
  std::string page_url_;
  WebViewApi::Instance view_ = nullptr;
  std::shared_ptr<DelayedTasks> delayed_;
  // The page was navigated to and has not called since.
  bool page_due_ = false;
};

std::expected<std::unique_ptr<Window>, std::string> open(const AppContext& context, MainQueue& main,
                                                         MessageHandler on_message) {
  auto executable = platform::current_executable();
  if (!executable) {
    return std::unexpected("cannot find the application's own folder: " + executable.error());
  }
  auto library = load_web_view(executable->parent_path());
  if (!library) {
    return std::unexpected(library.error());
  }
  auto data = platform::local_app_data_folder();
  if (!data) {
    return std::unexpected("cannot find the local application-data folder: " + data.error());
  }
  const std::filesystem::path folder = *data / platform::path_from_utf8(std::string(IDENTIFIER));
  auto page_url = write_page(context, folder / "page");
  if (!page_url) {
    return std::unexpected(page_url.error());
  }
  auto token = fresh_token();
  if (!token) {
    return std::unexpected(token.error());
  }
  auto window = std::make_unique<WinWindowImpl>(std::move(*library), main, std::move(on_message),
                                                std::move(*token), std::move(*page_url));
  // The web view's own storage (the page's local storage) beside the settings, not in a folder
  // named after the executable.
  if (auto built = window->build(context, folder / "webview"); !built) {
    return std::unexpected(built.error());
  }
  return window;
}

}  // namespace

std::expected<std::unique_ptr<Window>, std::string> open_window(const AppContext& context,
                                                                MainQueue& main,
                                                                MessageHandler on_message,
                                                                ViewRestarted /*on_restart*/,
                                                                const WindowOptions& /*options*/) {
  // The library tells of no ended browser process, so the page is not reloaded on its own.
  return open(context, main, std::move(on_message));
}

void show_start_failure(const std::string& line) {
  if (auto quiet = platform::get_env("KYV_GUI_NO_DIALOGS"); quiet && *quiet == "1") {
    return;
  }
  const std::wstring text = platform::win::to_utf16(line);
  const std::wstring title = platform::win::to_utf16(PRODUCT_NAME);
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace gui::app
