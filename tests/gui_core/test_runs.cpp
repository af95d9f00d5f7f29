// Mining runs and probes of a scripted stand-in for the miner (fake_miner.cpp, placed where
// the application looks for kyv-miner): what the page receives, in which order, how runs end,
// and that the end of an older run never touches a newer one.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "host.hpp"
#include "miner_state.hpp"
#include "platform/child.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "relay.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string ADDRESS = "1" + std::string(25, 'k');

struct Sent {
  std::string name;
  json payload;
};

// Collects the events; waits for them with a generous limit.
class Events {
 public:
  gui::EventSink sink() {
    return [this](std::string_view name, const json& payload) {
      std::lock_guard lock(mutex_);
      sent_.push_back({std::string(name), payload});
      changed_.notify_all();
    };
  }
  // Waits until an event satisfies `match`; returns all events so far.
  std::vector<Sent> wait_for(const std::function<bool(const Sent&)>& match) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(sent_.begin(), sent_.end(), match);
    });
    EXPECT_TRUE(seen) << "timed out; " << sent_.size() << " events";
    return sent_;
  }
  std::vector<Sent> all() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

bool is_stopped(const Sent& s) {
  return s.name == "miner-stopped";
}

class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("kyv-gui-runs-" + std::to_string(platform::current_process_id()) + "-" +
            std::to_string(++counter));
    fs::create_directories(dir_);
    miner_ = dir_ / ("kyv-miner" + std::string(platform::EXECUTABLE_SUFFIX));
    fs::copy_file(FAKE_MINER, miner_);
  }
  void TearDown() override {
    for (const fs::path& release : releases_) {
      std::ofstream(release).put('x');  // the holders of output end
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void script(const std::vector<std::string>& steps) {
    const fs::path file = dir_ / ("script-" + std::to_string(++scripts_));
    std::ofstream out(file, std::ios::binary);
    for (const std::string& step : steps) {
      out << step << "\n";
    }
    out.close();
    ASSERT_TRUE(platform::set_env("FAKE_MINER_SCRIPT", platform::path_text(file)).has_value());
  }

  gui::Host& host() {
    if (!host_) {
      host_ = std::make_unique<gui::Host>(events_.sink(), gui::HostOptions{dir_ / "kyv-miner-gui"});
    }
    return *host_;
  }

  gui::Reply call(std::string_view command, const json& args = json::object()) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<gui::Reply> reply;
    host().invoke(command, args, [&](gui::Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(120), [&] { return reply.has_value(); }));
    return reply.value_or(gui::Reply(std::unexpected(std::string("no answer"))));
  }

  gui::Reply start(json changes = json::object()) {
    json opts = {{"address", ADDRESS},
                 {"rig", "r"},
                 {"mode", "pplns"},
                 {"pool", "127.0.0.1:1"},
                 {"hardware", "cpu"}};
    opts.update(changes);
    return call("start_mining", {{"opts", opts}});
  }

  fs::path dir_;
  fs::path miner_;
  std::vector<fs::path> releases_;
  int scripts_ = 0;
  Events events_;
  std::unique_ptr<gui::Host> host_;
};

TEST_F(Runs, LinesThenTheExitCode) {
  script({"out {\"type\":\"startup\",\"version\":\"2.4.0\"}", "out plain words  ",
          "err {\"type\":\"x\"}", "out ", "hex 4d69786564200d0a", "hex ff0a", "exit 2"});
  ASSERT_EQ(start().value(), nullptr);
  const auto sent = events_.wait_for(is_stopped);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().name, "miner-stopped");
  EXPECT_EQ(sent.back().payload, 2);
  std::vector<json> stdout_payloads;
  for (const Sent& s : sent) {
    if (s.payload != json{{"text", "{\"type\":\"x\"}"}} && !is_stopped(s)) {
      stdout_payloads.push_back(s.payload);
    }
  }
  const std::vector<json> expected = {json{{"type", "startup"}, {"version", "2.4.0"}},
                                      json{{"text", "plain words"}}, json{{"text", "Mixed"}},
                                      json{{"text", "\ufffd"}}};
  EXPECT_EQ(stdout_payloads, expected);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const Sent& s) {
                            return s.name == "miner-log" && s.payload["text"] == "{\"type\":\"x\"}";
                          }),
            1);
  EXPECT_EQ(call("is_mining").value(), false);  // emptied before the page heard of the end
}

TEST_F(Runs, StopEndsTheRunWithOne) {
  script({"out {\"type\":\"startup\"}", "hang"});
  EXPECT_EQ(call("stop_mining").value(), nullptr);  // idle: no error
  ASSERT_EQ(start().value(), nullptr);
  events_.wait_for([](const Sent& s) { return s.name == "miner-event"; });
  EXPECT_EQ(call("is_mining").value(), true);
  EXPECT_EQ(start({{"address", "2abc"}}).error(), "A KYV address starts with bc1, 1 or 3");
  EXPECT_EQ(start().error(), "Already mining");
  EXPECT_EQ(call("stop_mining").value(), nullptr);
  EXPECT_EQ(call("is_mining").value(), false);
  EXPECT_EQ(call("stop_mining").value(), nullptr);
  const auto sent = events_.wait_for(is_stopped);
  EXPECT_EQ(sent.back().payload, 1);
}

// A miner that leaves a process of its own holding its output (a daemon it started, say): the
// run ends with the miner, not with that process, whether the miner exits or is stopped. The
// holder lives until the test lets it go, so a run that waited for it would never end.
TEST_F(Runs, AProcessHoldingTheOutputHoldsNoRun) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case c : {Case{"exits", false}, Case{"stopped", true}}) {
    const fs::path release = releases_.emplace_back(dir_ / (std::string("release-") + c.name));
    script({"out {\"type\":\"startup\"}", "hold " + platform::path_text(release), "out last",
            c.stop ? "hang" : "exit 3"});
    ASSERT_EQ(start().value(), nullptr) << c.name;
    const auto last = [](const Sent& s) { return s.payload == json{{"text", "last"}}; };
    events_.wait_for(last);
    const Clock::time_point seen = Clock::now();
    if (c.stop) {
      EXPECT_EQ(call("stop_mining").value(), nullptr);
    }
    const auto sent = events_.wait_for(is_stopped);
    const Clock::time_point stopped = Clock::now();
    EXPECT_FALSE(fs::exists(release));  // the holder still holds the output
    ASSERT_EQ(sent.size(), 3u) << c.name;
    EXPECT_EQ(sent[0].name, "miner-event");
    EXPECT_TRUE(last(sent[1]));
    EXPECT_EQ(sent[2].payload, c.stop ? 1 : 3) << c.name;
    EXPECT_EQ(call("is_mining").value(), false);
    std::cout << c.name << ": miner-stopped " << ms(stopped - seen) << " ms after "
              << (c.stop ? "stop_mining" : "the last line") << "\n";
    // The page may start again at once.
    script({"exit 0"});
    events_.clear();
    ASSERT_EQ(start().value(), nullptr) << c.name;
    events_.wait_for(is_stopped);
    events_.clear();
  }
}

TEST_F(Runs, HowAnEndIsReported) {
  // POSIX: a signal other than the stop's gives no code but the signal, a status is 0 to 255.
  // Windows: the C runtime's abort ends with 3, and codes are signed.
  const bool posix = platform::EXECUTABLE_SUFFIX.empty();
  struct Case {
    const char* step;
    json posix;
    json windows;
  };
  const json aborted = {{"code", nullptr}, {"signal", SIGABRT}, {"signal_name", "SIGABRT"}};
  const Case cases[] = {{"abort", aborted, 3}, {"exit -5", 251, -5}, {"exit 0", 0, 0}};
  for (const Case& c : cases) {
    script({c.step});
    ASSERT_EQ(start().value(), nullptr) << c.step;
    const auto sent = events_.wait_for(is_stopped);
    EXPECT_EQ(sent.back().payload, posix ? c.posix : c.windows) << c.step;
    events_.clear();
  }
}

TEST_F(Runs, ArgumentsReachTheMinerUnchanged) {
  // Spaces, quotes, runs of backslashes before a quote or at the end, text that looks like an
  // option, and non-ASCII text survive the command line on every system: the miner receives
  // exactly the documented arguments, no more and no fewer.
  struct Case {
    std::string rig;
    std::string pool;
  };
  const Case cases[] = {
      {"my \"rig\" \\ caf\u00e9 \u20ac\\", "127.0.0.1:1"},
      {"a\\\\\"b", "127.0.0.1:1"},            // two backslashes, then a quote
      {"ends in two \\\\", "127.0.0.1:1"},    // closing quote after backslashes
      {"--threads 1 --json", "127.0.0.1:1"},  // one argument, never options
      {"\"\"", "h:1 --backend cpu"},          // only quotes; a pool with spaces
      {"\U0001F600 \u00a0inner", "\\\\srv\\x:1"},
  };
  for (const Case& c : cases) {
    script({"args", "exit 0"});
    ASSERT_EQ(start({{"rig", c.rig}, {"pool", c.pool}, {"intensity", 40}}).value(), nullptr)
        << c.rig;
    const auto sent = events_.wait_for(is_stopped);
    ASSERT_GE(sent.size(), 2u) << c.rig;
    const json expected = {"--pool=" + c.pool, "--user", ADDRESS + "." + c.rig, "--json",
                           "--stats-interval", "3",      "--backend",           "cpu",
                           "--threads",        "0",      "--intensity",         "40"};
    EXPECT_EQ(sent[0].payload, expected) << c.rig;
    EXPECT_EQ(sent.back().payload, 0) << c.rig;
    events_.clear();
  }
}

TEST_F(Runs, AControlCharacterStartsNoMiner) {
  using namespace std::string_literals;
  const std::string bc1 = "bc1" + std::string(30, 'q');
  struct Case {
    json changes;
    std::string error;
  };
  const Case cases[] = {
      {{{"address", bc1 + "\0"s + "x"}}, "The address holds a control character"},
      {{{"rig", "r\0--backend=cpu"s}}, "The rig name holds a control character"},
      {{{"rig", "r\u001b[31m"}}, "The rig name holds a control character"},
      {{{"pool", "127.0.0.1:1\0"s}}, "The pool holds a control character"},
  };
  script({"args", "exit 0"});
  for (const Case& c : cases) {
    EXPECT_EQ(start(c.changes).error(), c.error) << c.changes.dump();
    EXPECT_EQ(call("is_mining").value(), false);
  }
  // A clean start after them runs the miner once, and only its arguments arrive.
  ASSERT_EQ(start().value(), nullptr);
  const auto sent = events_.wait_for(is_stopped);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload[2], ADDRESS + ".r");
}

TEST_F(Runs, ProbeAnswersTheFirstProbeLine) {
  script({"out kyv-miner 2.4.0", "out {\"type\":\"log\",\"message\":\"m\"}",
          "out {\"type\":\"probe\",\"gpus\":[\"OpenCL 0.0: x\"],\"cpu_cores\":3}",
          "out {\"type\":\"probe\",\"gpus\":[],\"cpu_cores\":1}", "err noise", "exit 1"});
  const auto reply = call("probe_hardware");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (json{{"type", "probe"}, {"gpus", {"OpenCL 0.0: x"}}, {"cpu_cores", 3}}));
  script({"err only errors", "exit 2"});
  EXPECT_EQ(call("probe_hardware").error(), "probe produced no result");
  EXPECT_TRUE(events_.all().empty());  // a probe is no mining run
}

TEST_F(Runs, MissingMiner) {
  fs::remove(miner_);
  const auto started = start();
  ASSERT_FALSE(started.has_value());
  // Both errors name the file that was looked for, then the system's reason.
  const std::string looked_for = platform::path_text(miner_) + ": ";
  EXPECT_EQ(started.error().rfind("could not start the miner: " + looked_for, 0), 0u)
      << started.error();
  EXPECT_GT(started.error().size(), ("could not start the miner: " + looked_for).size());
  const auto probed = call("probe_hardware");
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().rfind("probe failed: " + looked_for, 0), 0u) << probed.error();
  EXPECT_EQ(call("is_mining").value(), false);
}

TEST_F(Runs, CallsTheDispatcherRefuses) {
  EXPECT_EQ(call("Is_Mining").error(), "command Is_Mining not found");
  EXPECT_EQ(call("start_mining").error(), "command start_mining missing required key opts");
  EXPECT_EQ(call("save_settings").error(), "command save_settings missing required key settings");
  EXPECT_EQ(call("start_mining", {{"opts", "x"}}).error(),
            "invalid args `opts` for command `start_mining`: invalid type: string \"x\", "
            "expected struct StartOptions");
  EXPECT_EQ(call("is_mining", json::array()).error(),
            "invalid args for command is_mining: not an object");
  EXPECT_EQ(call("is_mining", nullptr).value(), false);
}

// The relay's end of a run, driven by hand: the run ends while stored, or after a newer run
// was stored, or after it was stopped.
TEST_F(Runs, AnOlderRunsEndLeavesTheNewerRun) {
  Events sent;
  gui::EventEmitter emitter(sent.sink());
  gui::MinerState state;
  script({"out {\"run\":\"a\"}", "hang"});
  auto a = platform::start_child(miner_, {});
  ASSERT_TRUE(a.has_value()) << a.error();
  const std::uint64_t id_a = state.store(std::move(a->child));
  // A is running: its first line has come.
  ASSERT_EQ(a->events.next().value().text, "{\"run\":\"a\"}\n");

  // A is stopped; B is stored before A's relay has seen A's end.
  auto taken = state.take();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->kill().has_value());
  script({"out {\"run\":\"b\"}", "hang"});
  auto b = platform::start_child(miner_, {});
  ASSERT_TRUE(b.has_value()) << b.error();
  const std::uint64_t id_b = state.store(std::move(b->child));
  ASSERT_EQ(b->events.next().value().text, "{\"run\":\"b\"}\n");

  gui::forward_miner_output(emitter, state, std::move(a->events), id_a);
  EXPECT_TRUE(state.is_mining());   // B is still stored
  EXPECT_TRUE(sent.all().empty());  // and nothing said A stopped

  // B ends while stored as the newest run: emptied, and its end reported.
  auto b_child = state.take();
  ASSERT_TRUE(b_child->kill().has_value());
  const std::uint64_t id_c = state.store(std::move(*b_child));  // B again, under a newer id
  gui::forward_miner_output(emitter, state, std::move(b->events), id_c);
  EXPECT_FALSE(state.is_mining());
  const auto so_far = sent.all();
  ASSERT_EQ(so_far.size(), 1u);
  EXPECT_EQ(so_far[0].name, "miner-stopped");
  EXPECT_EQ(so_far[0].payload, 1);
  EXPECT_GT(id_c, id_b);
}

}  // namespace
