#pragma once
// Outputs and clocks for tests of whatever writes through an Output (the shared state, the
// workers, the pool session): an Output that records every line and event in order, and a clock
// that moves only when the test says so. Any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/ipc.hpp"
#include "shared/clock.hpp"
#include "shared/output.hpp"

namespace testing_support {

class RecordingOutput final : public shared::Output {
 public:
  explicit RecordingOutput(bool json = false) : json_(json) {}

  void line(std::string_view text) override { add("out: " + std::string(text)); }
  void error(std::string_view text) override { add("err: " + std::string(text)); }
  void event(const ipc::Event& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    log_.push_back(describe(e));
  }
  bool json() const override { return json_; }

  // Every item in order: "out: ...", "err: ...", "pow: KYVHash cpu", "status: mining ...",
  // "height: 100 1.000000", "stats", other events by type name.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<ipc::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The lines alone, the error lines alone, and the events as the JSON lines they become.
  std::vector<std::string> lines() const { return items("out: "); }
  std::vector<std::string> errors() const { return items("err: "); }
  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    for (const ipc::Event& e : events()) {
      out.push_back(ipc::format_event(e));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
    events_.clear();
  }

 private:
  static std::string describe(const ipc::Event& e) {
    if (const auto* pow = std::get_if<ipc::Event::Pow>(&e.value)) {
      return "pow: " + pow->algo + " " + pow->devices;
    }
    if (const auto* status = std::get_if<ipc::Event::Status>(&e.value)) {
      return "status: " + std::string(ipc::pool_state_name(status->state)) + " " + status->message;
    }
    if (const auto* height = std::get_if<ipc::Event::NewBlockHeight>(&e.value)) {
      return "height: " + std::to_string(height->height) + " " +
             std::to_string(height->network_difficulty);
    }
    return std::string(ipc::type_name(e));
  }
  std::vector<std::string> items(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& item : log_) {
      if (item.starts_with(prefix)) {
        out.push_back(item.substr(prefix.size()));
      }
    }
    return out;
  }
  void add(std::string item) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(item));
  }

  const bool json_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<ipc::Event> events_;
};

// A monotonic clock that stands still until `advance`; any thread may read it. Hand
// `now_fn()` to the shared state (SharedConfig::now) and keep the clock alive as long.
class ManualClock {
 public:
  [[nodiscard]] shared::Clock::time_point now() const {
    return shared::Clock::time_point{} + std::chrono::hours(1) +
           std::chrono::nanoseconds(offset_ns_.load());
  }
  void advance(std::chrono::nanoseconds by) { offset_ns_.fetch_add(by.count()); }
  // Moves to `since_start` after the first reading; never back.
  void set(std::chrono::nanoseconds since_start) {
    offset_ns_.store(std::max<std::int64_t>(offset_ns_.load(), since_start.count()));
  }
  [[nodiscard]] shared::MinerClock::Now now_fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace testing_support
