// A stand-in for libwebview.dll with the same 17 functions, for running the real
// kyv-miner-gui.exe under Wine without a web view. It connects to the test on 127.0.0.1 at the
// port in KYV_STANDIN_PORT and speaks JSON lines:
//   to the test:   one record per call the window makes, {"fn": name, ...its arguments},
//                  "main": whether it came on the thread that created the view; the record of
//                  webview_create also has "data_folder", WEBVIEW2_USER_DATA_FOLDER at that
//                  moment (null when unset), which WebView2 would read then;
//   from the test: {"op": "call", "name": N, "id": I, "args": A} calls the function bound as N
//                  as the page would, with the call id I and the arguments' JSON text A;
//                  {"op": "close"} ends webview_run as the closed window would.
// Dispatched tasks, test calls and the close all run on the thread in webview_run, in order.
// Before windows.h, which would bring the older sockets header.
#include <winsock2.h>
// After it.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

namespace {

using Json = nlohmann::json;

constexpr UINT TASK = WM_APP;
constexpr UINT CALL = WM_APP + 1;
constexpr UINT CLOSE = WM_APP + 2;

using DispatchFn = void (*)(void*, void*);
using BindFn = void (*)(const char*, const char*, void*);

struct Call {
  std::string name;
  std::string id;
  std::string args;
};

struct Instance {
  SOCKET socket = INVALID_SOCKET;
  DWORD main_thread = 0;
  HWND window = nullptr;
  std::mutex mutex;  // the socket's writes and the bindings
  std::map<std::string, std::pair<BindFn, void*>> bindings;
  bool ended = false;

  void record(Json entry) {
    entry["main"] = GetCurrentThreadId() == main_thread;
    const std::string line = entry.dump(-1, ' ', true) + "\n";
    std::lock_guard lock(mutex);
    for (std::size_t sent = 0; sent < line.size();) {
      const int n = send(socket, line.data() + sent, static_cast<int>(line.size() - sent), 0);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  // The test's lines, each handed to the main thread; its end closes the window.
  void read_commands() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const int n = recv(socket, chunk, sizeof chunk, 0);
      if (n <= 0) {
        PostThreadMessageW(main_thread, CLOSE, 0, 0);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        const Json command = Json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        if (command.is_object() && command.value("op", "") == "call") {
          auto* call = new Call{command.value("name", ""), command.value("id", ""),
                                command.value("args", "")};
          PostThreadMessageW(main_thread, CALL, 0, reinterpret_cast<LPARAM>(call));
        } else if (command.is_object() && command.value("op", "") == "close") {
          PostThreadMessageW(main_thread, CLOSE, 0, 0);
        }
      }
    }
  }
};

Instance* instance(void* w) {
  return static_cast<Instance*>(w);
}

std::string text(const char* value) {
  return value != nullptr ? value : "";
}

// A variable of the process's environment as the system holds it (what a child inherits), in
// UTF-8; null when unset.
Json environment_variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return nullptr;
  }
  std::wstring wide(size, L'\0');
  wide.resize(GetEnvironmentVariableW(name, wide.data(), size));
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), bytes,
                      nullptr, nullptr);
  return utf8;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* webview_create(int debug, void* window) {
  const char* port = std::getenv("KYV_STANDIN_PORT");
  WSADATA data;
  if (port == nullptr || WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return nullptr;
  }
  auto* self = new Instance;
  self->main_thread = GetCurrentThreadId();
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue
  self->socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(self->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return nullptr;
  }
  // A window that is never shown, for what the application sets on it (none under Wine without
  // a display).
  self->window = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
  self->record({{"fn", "create"},
                {"debug", debug},
                {"window", window != nullptr},
                {"data_folder", environment_variable(L"WEBVIEW2_USER_DATA_FOLDER")}});
  std::thread([self] { self->read_commands(); }).detach();
  return self;
}

__declspec(dllexport) int webview_destroy(void* w) {
  instance(w)->record({{"fn", "destroy"}});
  return 0;
}

__declspec(dllexport) int webview_run(void* w) {
  Instance* self = instance(w);
  self->record({{"fn", "run"}});
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == TASK) {
      reinterpret_cast<DispatchFn>(message.wParam)(w, reinterpret_cast<void*>(message.lParam));
    } else if (message.message == CALL) {
      std::unique_ptr<Call> call(reinterpret_cast<Call*>(message.lParam));
      std::pair<BindFn, void*> bound{nullptr, nullptr};
      {
        std::lock_guard lock(self->mutex);
        if (auto it = self->bindings.find(call->name); it != self->bindings.end()) {
          bound = it->second;
        }
      }
      if (bound.first == nullptr) {
        self->record({{"fn", "unbound-call"}, {"name", call->name}, {"id", call->id}});
      } else {
        bound.first(call->id.c_str(), call->args.c_str(), bound.second);
      }
    } else if (message.message == CLOSE) {
      break;
    } else {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  {
    std::lock_guard lock(self->mutex);
    self->ended = true;
  }
  self->record({{"fn", "run-ended"}});
  return 0;
}

__declspec(dllexport) int webview_terminate(void* w) {
  instance(w)->record({{"fn", "terminate"}});
  PostThreadMessageW(instance(w)->main_thread, CLOSE, 0, 0);
  return 0;
}

__declspec(dllexport) int webview_dispatch(void* w, DispatchFn fn, void* arg) {
  Instance* self = instance(w);
  {
    std::lock_guard lock(self->mutex);
    if (self->ended) {
      return -3;  // the library's "invalid state"
    }
  }
  return PostThreadMessageW(self->main_thread, TASK, reinterpret_cast<WPARAM>(fn),
                            reinterpret_cast<LPARAM>(arg))
             ? 0
             : -1;
}

__declspec(dllexport) void* webview_get_window(void* w) {
  instance(w)->record({{"fn", "get_window"}, {"window", instance(w)->window != nullptr}});
  return instance(w)->window;
}

__declspec(dllexport) void* webview_get_native_handle(void* w, int kind) {
  instance(w)->record({{"fn", "get_native_handle"}, {"kind", kind}});
  return nullptr;
}

__declspec(dllexport) int webview_set_title(void* w, const char* title) {
  instance(w)->record({{"fn", "set_title"}, {"title", text(title)}});
  return 0;
}

__declspec(dllexport) int webview_set_size(void* w, int width, int height, int hints) {
  instance(w)->record({{"fn", "set_size"}, {"width", width}, {"height", height}, {"hints", hints}});
  return 0;
}

__declspec(dllexport) int webview_navigate(void* w, const char* url) {
  instance(w)->record({{"fn", "navigate"}, {"url", text(url)}});
  return 0;
}

__declspec(dllexport) int webview_set_html(void* w, const char* html) {
  instance(w)->record({{"fn", "set_html"}, {"html", text(html)}});
  return 0;
}

__declspec(dllexport) int webview_init(void* w, const char* js) {
  instance(w)->record({{"fn", "init"}, {"js", text(js)}});
  return 0;
}

__declspec(dllexport) int webview_eval(void* w, const char* js) {
  instance(w)->record({{"fn", "eval"}, {"js", text(js)}});
  return 0;
}

__declspec(dllexport) int webview_bind(void* w, const char* name, BindFn fn, void* arg) {
  Instance* self = instance(w);
  {
    std::lock_guard lock(self->mutex);
    self->bindings[text(name)] = {fn, arg};
  }
  self->record({{"fn", "bind"}, {"name", text(name)}});
  return 0;
}

__declspec(dllexport) int webview_unbind(void* w, const char* name) {
  Instance* self = instance(w);
  {
    std::lock_guard lock(self->mutex);
    self->bindings.erase(text(name));
  }
  self->record({{"fn", "unbind"}, {"name", text(name)}});
  return 0;
}

__declspec(dllexport) int webview_return(void* w, const char* id, int status, const char* result) {
  instance(w)->record(
      {{"fn", "return"}, {"id", text(id)}, {"status", status}, {"result", text(result)}});
  return 0;
}

struct StandInVersion {
  unsigned major, minor, patch;
  char number[32];
  char pre_release[48];
  char build_metadata[48];
};

__declspec(dllexport) const StandInVersion* webview_version() {
  static const StandInVersion version{0, 12, 0, "0.12.0", "", ""};
  return &version;
}

}  // extern "C"
