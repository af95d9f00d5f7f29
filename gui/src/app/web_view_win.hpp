#pragma once
// The web-view library kyv-miner-gui.exe shows its page in on Windows: libwebview.dll (the
// webview C library, on WebView2), loaded at start-up from the application's own folder only,
// never through the search path, so a library of the same name elsewhere is not picked up.
// The declarations are ours, of the library's documented C interface: only what the window
// calls. Main thread, before the window exists.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/dynlib.hpp"

namespace gui::app {

inline constexpr const char* WEB_VIEW_LIBRARY = "libwebview.dll";

// The library's functions the window calls. `webview` is the library's opaque instance.
struct WebViewApi {
  using Instance = void*;
  using DispatchFn = void (*)(Instance, void* arg);
  using BindFn = void (*)(const char* id, const char* arguments, void* arg);

  Instance (*create)(int debug, void* window);
  int (*run)(Instance);
  int (*dispatch)(Instance, DispatchFn, void* arg);
  void* (*get_window)(Instance);
  int (*set_title)(Instance, const char* title);
  int (*set_size)(Instance, int width, int height, int hints);
  int (*navigate)(Instance, const char* url);
  int (*init)(Instance, const char* script);
  int (*bind)(Instance, const char* name, BindFn, void* arg);
  int (*return_result)(Instance, const char* id, int status, const char* json);

  static constexpr int HINT_NONE = 0;
  static constexpr int HINT_MIN = 1;
};

// The loaded library and its functions; the library stays loaded while this lives.
struct WebViewLibrary {
  platform::DynamicLibrary library;
  WebViewApi api;
};

// Loads WEB_VIEW_LIBRARY from `folder`. The error is a sentence for the user naming what is
// missing: the library itself, the Visual C++ runtime it needs (with the names of its files
// that do not load), or one of its functions.
[[nodiscard]] std::expected<WebViewLibrary, std::string> load_web_view(
    const std::filesystem::path& folder);

}  // namespace gui::app
