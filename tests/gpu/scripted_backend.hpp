#pragma once
// Test doubles for the GPU worker and the window tuning: a device whose every answer comes from
// a `Script` the test holds (so a reopened card keeps the script), a clock that only moves when
// the worker sleeps or a launch runs, and a rig of the shared state around them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/completion.hpp"
#include "consensus/consensus.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "support/recording_output.hpp"

namespace testing_support {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// A clock that moves only when told: by sleeps and by launch times.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  std::vector<Duration> sleeps;
  std::function<void()> on_sleep;  // runs after each sleep
  void sleep(std::chrono::steady_clock::duration d) {
    sleeps.push_back(std::chrono::duration_cast<Duration>(d));
    now += d;
    if (on_sleep) {
      on_sleep();
    }
  }
};

struct LaunchRecord {
  std::array<std::uint8_t, 76> header{};
  std::array<std::uint8_t, 32> target{};
  std::uint32_t start_nonce = 0;
  std::uint32_t count = 0;
};

// What the device does; shared by every backend opened on it.
struct Script {
  std::string name = "Scripted: card";
  bool compiles_at_load = false;
  std::optional<backend::Memory> memory;
  std::uint32_t multiprocessors = 0;
  std::map<std::uint32_t, std::uint64_t> local_memory;  // by window code; 0 for the others
  std::optional<std::uint64_t> window16_table_bytes;    // none: the CUDA layout's
  std::uint32_t granule = 1;
  std::set<std::uint32_t> failing_windows;  // prepare_kyvhash fails for these
  Duration prepare_time = 2s;
  std::vector<std::uint32_t> prepared;    // every prepare_kyvhash call, in order
  std::function<void()> while_preparing;  // runs inside each prepare_kyvhash call
  // compile_kyvhash_ahead: whether it hands out a handle, and the sending end it keeps.
  bool compile_handle = false;
  std::optional<backend::CompletionSender> compile_sender;
  std::vector<std::uint32_t> compiled_ahead;

  // Launches: a refusal for the n-th enqueue (from 0) when it gives a text; the n-th
  // collect's result (default: no hits, `per_nonce` a nonce).
  std::function<std::optional<std::string>(std::size_t)> enqueue_fault;
  std::function<std::expected<backend::Collected, std::string>(std::size_t, const LaunchRecord&)>
      collect_with;
  Duration per_nonce = 1ns;
  bool measures_time = true;
  std::vector<LaunchRecord> enqueued;  // accepted launches
  std::size_t enqueue_calls = 0;
  std::size_t collect_calls = 0;
  std::size_t max_in_flight = 0;
  std::size_t abandons = 0;
  std::function<void(std::size_t)> after_collect;  // with the collect's index

  // Opening: the n-th open's refusal when it gives a text.
  std::function<std::optional<std::string>(std::size_t)> open_fault;
  std::size_t opens = 0;
  std::size_t open_backends = 0;  // opened and not yet released

  FakeClock* clock = nullptr;
};

class ScriptedBackend final : public backend::MiningBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {
    ++script_->open_backends;
  }
  ~ScriptedBackend() override { --script_->open_backends; }

  std::string name() const override { return script_->name; }
  bool has_kernel(shared::Algo algo) const override { return algo == shared::ALGO_KYVHASH; }
  bool supports(shared::Algo algo) const override {
    return algo == shared::ALGO_KYVHASH && window_.has_value();
  }
  std::expected<std::chrono::nanoseconds, std::string> prepare_kyvhash(
      backend::WindowCode window) override {
    queue_.clear();
    window_.reset();
    script_->prepared.push_back(window.code());
    if (script_->while_preparing) {
      script_->while_preparing();
    }
    if (script_->failing_windows.contains(window.code())) {
      return std::unexpected("no room for window " + std::to_string(window.code()));
    }
    window_ = window;
    return script_->prepare_time;
  }
  std::optional<backend::WindowCode> kyvhash_window() const override { return window_; }
  std::optional<backend::Memory> memory() const override { return script_->memory; }
  std::uint32_t multiprocessors() const override { return script_->multiprocessors; }
  std::uint64_t local_memory(backend::WindowCode window) const override {
    const auto found = script_->local_memory.find(window.code());
    return found == script_->local_memory.end() ? 0 : found->second;
  }
  std::optional<std::uint64_t> table_bytes(backend::WindowCode window) const override {
    if (window == backend::WindowCode{16} && script_->window16_table_bytes) {
      return script_->window16_table_bytes;
    }
    return MiningBackend::table_bytes(window);
  }
  std::optional<backend::CompletionHandle> compile_kyvhash_ahead(
      backend::WindowCode window) override {
    script_->compiled_ahead.push_back(window.code());
    if (!script_->compile_handle) {
      return std::nullopt;
    }
    auto [sender, handle] = backend::make_completion_channel();
    script_->compile_sender.emplace(std::move(sender));
    return std::move(handle);
  }
  bool compiles_kernel_at_load() const override { return script_->compiles_at_load; }
  std::uint32_t launch_granule(shared::Algo) const override {
    return window_ ? script_->granule : 1;
  }
  std::expected<void, std::string> enqueue(const backend::Launch& launch) override {
    const std::size_t n = script_->enqueue_calls++;
    if (script_->enqueue_fault) {
      if (auto refusal = script_->enqueue_fault(n)) {
        return std::unexpected(*refusal);
      }
    }
    if (launch.count == 0) {
      return std::unexpected(std::string(backend::ZERO_LAUNCH));
    }
    if (queue_.size() >= backend::MAX_IN_FLIGHT) {
      return std::unexpected(std::string(backend::TOO_MANY_LAUNCHES));
    }
    LaunchRecord record;
    std::copy(launch.header.begin(), launch.header.end(), record.header.begin());
    std::copy(launch.target.begin(), launch.target.end(), record.target.begin());
    record.start_nonce = launch.start_nonce;
    record.count = launch.count;
    queue_.push_back(record);
    script_->enqueued.push_back(record);
    script_->max_in_flight = std::max(script_->max_in_flight, queue_.size());
    return {};
  }
  std::expected<backend::Collected, std::string> collect() override {
    if (queue_.empty()) {
      return std::unexpected(std::string(backend::NO_LAUNCH));
    }
    const LaunchRecord record = queue_.front();
    queue_.pop_front();
    const std::size_t n = script_->collect_calls++;
    const Duration time = script_->per_nonce * record.count;
    if (script_->clock != nullptr) {
      script_->clock->now += time;
    }
    std::expected<backend::Collected, std::string> result = backend::Collected{};
    if (script_->collect_with) {
      result = script_->collect_with(n, record);
    }
    if (result && script_->measures_time && !result->device_time) {
      result->device_time = time;
    }
    if (script_->after_collect) {
      script_->after_collect(n);
    }
    return result;
  }
  std::size_t in_flight() const override { return queue_.size(); }
  void abandon() override {
    ++script_->abandons;
    queue_.clear();
  }

 private:
  std::shared_ptr<Script> script_;
  std::optional<backend::WindowCode> window_;
  std::deque<LaunchRecord> queue_;
};

// The shared state of a rig with one or more GPU slots; the CPU reference is ready unless the
// configuration says otherwise. With `rig_clock` the record's own clock (its time stamps: ready
// times, launch times) is the rig's, starting at its reading now.
struct GpuRig {
  explicit GpuRig(shared::SharedConfig config = {}, bool json = false, bool rig_clock = false)
      : out(std::make_shared<RecordingOutput>(json)) {
    auto [sender, r] = shared::make_share_queue(4096);
    receiver = std::move(r);
    if (config.gpu_count == 0) {
      config.gpu_count = 1;
    }
    config.gpu_planned[shared::ALGO_KYVHASH] = true;
    config.cpu_can_mine = [](shared::Algo algo) -> std::expected<void, std::string> {
      if (algo != shared::ALGO_KYVHASH) {
        return std::unexpected("not KYVHash");
      }
      return {};
    };
    if (!config.cpu_reference_ready) {
      config.cpu_reference_ready = [](shared::Algo algo) { return algo == shared::ALGO_KYVHASH; };
    }
    if (rig_clock) {
      config.now = [this] { return clock.now; };
    }
    state = std::make_shared<shared::Shared>(std::move(sender), config, out);
    script->clock = &clock;
  }

  // Lines of the output log that start with `prefix` ("out: ", "err: ").
  std::vector<std::string> lines(const std::string& prefix = "") const {
    std::vector<std::string> found;
    for (const auto& item : out->log()) {
      if (item.rfind(prefix, 0) == 0) {
        found.push_back(item);
      }
    }
    return found;
  }
  bool has_line(const std::string& item) const {
    const auto log = out->log();
    return std::find(log.begin(), log.end(), item) != log.end();
  }
  std::vector<shared::FoundShare> shares() {
    std::vector<shared::FoundShare> found;
    while (auto share = receiver.try_recv()) {
      found.push_back(std::move(*share));
    }
    return found;
  }

  std::shared_ptr<RecordingOutput> out;
  shared::ShareReceiver receiver;
  std::shared_ptr<shared::Shared> state;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  FakeClock clock;
};

}  // namespace testing_support
