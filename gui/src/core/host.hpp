#pragma once
// The host core of kyv-miner-gui as the window sees it: the page's six commands and the three
// events, with no window of its own. The window owns one Host for the life of the process; it
// hands each page call here and forwards each event the core emits to the page (the bridge of
// gui/web/BRIDGE.md).
//
// Every string in a reply, an error text or an event payload is valid UTF-8, and payloads are
// nested at most MAX_JSON_DEPTH levels deep, so nlohmann::json::dump() of any of them never
// throws.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace gui {

// Nesting allowed in any JSON the host reads (the miner's lines, the settings file, the page's
// arguments); deeper values are refused, so that writing them again can never exhaust the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The application's version, as the page's appVersion() answers it.
[[nodiscard]] std::string_view app_version() noexcept;

// Where the core sends events: "miner-event" (the parsed JSON value of a miner's output line),
// "miner-log" ({"text": line}) and "miner-stopped" (the exit code, or null). Called from the
// core's own threads, one event at a time, in the order in which the page must receive them;
// the sink must not block for long (it holds back the miner's output while it runs) and must
// not call back into the Host. It must stay callable until the process ends.
using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// The answer to one call: the command's JSON value (null for commands without one), or the
// error text with which the page's promise rejects.
using Reply = std::expected<nlohmann::json, std::string>;

// Takes a call's one answer. Called exactly once per call; for probe_hardware later and on
// another thread, for every other command before Host::invoke returns, on the calling thread.
using Responder = std::function<void(Reply reply)>;

struct HostOptions {
  // The application's own executable, beside which the miner lies; empty: the running
  // process's own (tests point it elsewhere).
  std::filesystem::path executable;
};

class Host {
 public:
  // `sink` receives every event of every mining run this host starts.
  explicit Host(EventSink sink, HostOptions options = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Destroying the host stops nothing: a running miner and its relay go on, and a probe still
  // answers its responder. The process normally ends without destroying it.
  ~Host();

  // One page call: `command` is one of start_mining, stop_mining, is_mining, load_settings,
  // save_settings and probe_hardware (compared byte for byte), `args` the call's argument
  // object (null counts as {}), keyed by argument name ("opts" for start_mining, "settings" for
  // save_settings). Any other name, or an argument that is missing or of the wrong form, is
  // answered with an error text. Call from one thread at a time (the window's main thread);
  // the commands rely on calls arriving one after the other.
  void invoke(std::string_view command, const nlohmann::json& args, Responder respond);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace gui
