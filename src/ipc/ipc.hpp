#pragma once
// Event lines: with --json the miner reports on standard output as one compact JSON object a
// line. This module defines the events and formats their lines; the process's output object
// (shared/output.hpp) decides whether a line is written. It keeps no state: every function may
// be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ipc {

// The state of a "status" event. `preparing`: nothing mines yet because a GPU is still getting
// ready (opening, waiting for the CPU tables, loading its kernel); neither mining nor an error.
enum class PoolState : std::uint8_t {
  connecting = 0,
  authorized = 1,
  mining = 2,
  error = 3,
  preparing = 4
};

// "connecting", "authorized", "mining", "error", "preparing".
[[nodiscard]] std::string_view pool_state_name(PoolState state) noexcept;

// One event. Fields carry the keys of the line, in declaration order.
struct Event {
  struct Startup {
    std::string version;
    std::string backend;  // "gpu" or "cpu"
    std::vector<std::string> gpus;
    std::uint64_t cpu_threads = 0;
    std::uint64_t cpu_fallback_threads = 0;
  };
  struct Pow {
    std::string algo;
    std::string devices;  // "gpu", "cpu", "gpu+cpu", "none"
  };
  struct Status {
    PoolState state = PoolState::connecting;
    std::string message;
  };
  struct Log {
    std::string message;
  };
  struct Stats {
    double hashrate = 0;
    double hashrate_gpu = 0;
    double hashrate_cpu = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
    double accepted_per_min = 0;
    double best_share = 0;
    double best_share_network_difficulty = 0;
    std::optional<double> best_share_age_secs;
    std::uint64_t blocks = 0;
    std::optional<double> eta_secs;
    double network_difficulty = 0;
    std::uint32_t job_height = 0;
    std::optional<double> pool_rtt_ms;
    std::optional<std::uint32_t> gpu_temp_c;
    std::optional<std::uint32_t> gpu_fan_pct;
    std::optional<double> gpu_power_w;
    std::optional<std::uint32_t> cpu_temp_c;
  };
  struct Share {
    bool accepted = false;
    bool stale = false;
  };
  struct Block {
    std::string hash;
  };
  struct NewBlockHeight {
    std::uint32_t height = 0;
    double network_difficulty = 0;
  };
  struct Tables {
    std::uint64_t gpu = 0;
    std::uint32_t window = 0;
    std::uint64_t mib = 0;
    bool tuning = false;
    std::optional<std::uint32_t> tried;
    std::optional<double> gain_pct;
  };
  struct Probe {
    std::vector<std::string> gpus;
    std::uint64_t cpu_cores = 0;
    std::string cpu_path;  // the CPU arithmetic's instruction path (kyvhash::product_path)
  };

  using Variant =
      std::variant<Startup, Pow, Status, Log, Stats, Share, Block, NewBlockHeight, Tables, Probe>;

  // Implicit from each variant, so `output.event(ipc::Event::Share{true, false})` reads naturally.
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  Event(T&& value) : value(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
};

// The "type" text of the event: "startup", "pow", ..., "newblockheight", "tables", "probe".
[[nodiscard]] std::string_view type_name(const Event& event) noexcept;

// The event as one line, without the line feed, whatever the mode.
[[nodiscard]] std::string format_event(const Event& event);

// Writing rules shared with every other JSON text the miner produces (Stratum requests).

// A double as JSON: the shortest text that reads back as the same value; positional from 1e-5
// up to (not including) 1e16 in magnitude, integral values with ".0" ("5.0", "0.0"); exponent
// form outside ("1e16", "1.5e-7", no "+", no leading zeros); "null" when not finite.
[[nodiscard]] std::string format_number(double value);

// Appends `text` as a JSON string with its quotation marks: \" \\ \b \t \n \f \r, other control
// characters as \u00xx, everything else as is. An invalid UTF-8 sequence becomes U+FFFD, so the
// line always parses.
void append_string(std::string& out, std::string_view text);

}  // namespace ipc
