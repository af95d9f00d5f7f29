#include "app/web_view_win.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "platform/files.hpp"

namespace gui::app {

namespace {

// What the library imports beyond the system itself.
constexpr std::array<const char*, 3> RUNTIME_FILES = {"MSVCP140.dll", "VCRUNTIME140.dll",
                                                      "VCRUNTIME140_1.dll"};

template <class Fn>
bool resolve(const platform::DynamicLibrary& library, const char* name, Fn& slot,
             std::string& missing) {
  slot = library.function<Fn>(name);
  if (slot == nullptr && missing.empty()) {
    missing = name;
  }
  return slot != nullptr;
}

}  // namespace

std::expected<WebViewLibrary, std::string> load_web_view(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / WEB_VIEW_LIBRARY;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::unexpected(std::string(WEB_VIEW_LIBRARY) + " is missing: it must lie beside " +
                           "kyv-miner-gui.exe in " + platform::path_text(folder));
  }
  // A full path: the library itself is never searched for; what it imports comes from the
  // process's restricted search (the application's folder and the system's).
  auto library = platform::DynamicLibrary::open(platform::path_text(path));
  if (!library) {
    std::string runtime;
    for (const char* file : RUNTIME_FILES) {
      if (!platform::DynamicLibrary::open(file)) {
        runtime += runtime.empty() ? file : std::string(", ") + file;
      }
    }
    if (!runtime.empty()) {
      return std::unexpected(
          "the Microsoft Visual C++ runtime is missing (" + runtime + "), which " +
          WEB_VIEW_LIBRARY + " needs: install the Visual C++ Redistributable for Visual " +
          "Studio 2015-2022 (x64) from https://aka.ms/vs/17/release/vc_redist.x64.exe");
    }
    return std::unexpected(std::string(WEB_VIEW_LIBRARY) + " cannot be loaded: " + library.error());
  }
  WebViewApi api{};
  std::string missing;
  const platform::DynamicLibrary& lib = *library;
  resolve(lib, "webview_create", api.create, missing);
  resolve(lib, "webview_run", api.run, missing);
  resolve(lib, "webview_dispatch", api.dispatch, missing);
  resolve(lib, "webview_get_window", api.get_window, missing);
  resolve(lib, "webview_set_title", api.set_title, missing);
  resolve(lib, "webview_set_size", api.set_size, missing);
  resolve(lib, "webview_navigate", api.navigate, missing);
  resolve(lib, "webview_init", api.init, missing);
  resolve(lib, "webview_bind", api.bind, missing);
  resolve(lib, "webview_return", api.return_result, missing);
  if (!missing.empty()) {
    return std::unexpected(std::string(WEB_VIEW_LIBRARY) + " lacks the function " + missing +
                           ": it is not the web-view library this application was built for");
  }
  return WebViewLibrary{std::move(*library), api};
}

}  // namespace gui::app
