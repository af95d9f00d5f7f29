// The hand-over from the relay to the page: bounded, ordered, nothing lost, paced, and a
// waiting relay is released by close().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/deliveries.hpp"

namespace {

using gui::app::Deliveries;
using gui::app::DeliveryLimits;
using Clock = Deliveries::Clock;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it, and a schedule that records what it was asked.
class Fixture {
 public:
  explicit Fixture(DeliveryLimits limits)
      : deliveries(
            limits,
            [this](Clock::duration delay) {
              std::lock_guard lock(mutex_);
              asked_.push_back(delay);
              cv_.notify_all();
            },
            [this] { return Clock::time_point(Clock::duration(ticks_.load())); }) {}

  void advance(Clock::duration by) { ticks_ += by.count(); }

  std::vector<Clock::duration> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  // Waits until the schedule has been asked `n` times in all.
  bool wait_asked(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return asked_.size() >= n; });
  }

  // Asks for the next delivery, as the page does; it lands in `got`, now or at a later pump.
  void pull(const std::string& page = "page-1") {
    got.reset();
    deliveries.pull(page, [this](std::string delivery) { got = std::move(delivery); });
  }

  // Pulls; the delivery when it came at once.
  std::optional<std::string> take() {
    pull();
    return got;
  }

  Deliveries deliveries;
  std::optional<std::string> got;  // main thread only

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(1h).count()};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::duration> asked_;
};

std::string event(int i, std::size_t pad = 0) {
  std::string text = std::to_string(i);
  text.append(pad, 'x');
  return nlohmann::json::array({"miner-log", {{"text", text}}}).dump();
}

// The delivery of `events`, as the page receives it.
std::string delivery(std::initializer_list<std::string> events) {
  std::string text(1, '[');
  for (const std::string& e : events) {
    if (text.size() > 1) {
      text.append(1, ',');
    }
    text.append(e);
  }
  text.append(1, ']');
  return text;
}

TEST(Deliveries, AFloodArrivesWholeInOrderInBoundedDeliveries) {
  const DeliveryLimits limits{.max_events = 8, .max_bytes = 300, .spacing = 40ms};
  Fixture f(limits);
  constexpr int COUNT = 5000;
  std::vector<std::string> sent;
  for (int i = 0; i < COUNT; ++i) {
    sent.push_back(event(i, static_cast<std::size_t>(i % 7 == 0 ? 400 : i % 13)));
  }
  std::thread relay([&] {
    for (const std::string& e : sent) {
      ASSERT_TRUE(f.deliveries.put(e));
    }
  });
  std::vector<std::string> received;
  std::size_t deliveries = 0;
  while (received.size() < sent.size()) {
    const std::size_t asked = f.asked().size();
    f.pull();
    if (!f.got) {
      // Nothing queued yet: the relay's next event asks for a pump, which the test runs.
      ASSERT_TRUE(f.wait_asked(asked + 1));
      f.deliveries.pump();
      ASSERT_TRUE(f.got);
    }
    const std::string got = *f.got;
    f.advance(limits.spacing);
    const nlohmann::json batch = nlohmann::json::parse(got);
    ASSERT_TRUE(batch.is_array());
    ASSERT_GE(batch.size(), 1U);
    ASSERT_LE(batch.size(), limits.max_events);
    std::size_t bytes = 0;
    for (const nlohmann::json& e : batch) {
      received.push_back(e.dump());
      bytes += received.back().size();
    }
    // Over the byte limit only as one event alone.
    EXPECT_TRUE(bytes <= limits.max_bytes || batch.size() == 1) << got;
    ++deliveries;
  }
  relay.join();
  EXPECT_EQ(received, sent);
  EXPECT_LT(deliveries, sent.size());  // many events a delivery
}

TEST(Deliveries, ARelayWaitsWhileThePageHasNotTaken) {
  Fixture f({.max_events = 4, .max_bytes = 1 << 20, .spacing = 40ms});
  std::atomic<int> put{0};
  std::thread relay([&] {
    for (int i = 0; i < 6; ++i) {
      f.deliveries.put(event(i));
      ++put;
    }
  });
  // Four fit; the fifth waits for the page, however long it takes.
  while (put < 4) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(put.load(), 4);
  const std::optional<std::string> first = f.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(*first).size(), 4U);
  relay.join();
  EXPECT_EQ(put.load(), 6);
}

TEST(Deliveries, DeliveriesAreSpacedAndAnEarlyPullIsAnsweredByTheScheduledPump) {
  Fixture f({.max_events = 100, .max_bytes = 1 << 20, .spacing = 40ms});
  // A pull with nothing queued waits; the first event asks for a pump at once.
  f.pull();
  EXPECT_TRUE(f.asked().empty());
  f.deliveries.put(event(1));
  EXPECT_EQ(f.asked(), (std::vector<Clock::duration>{0ms}));
  f.deliveries.put(event(2));  // one pump asked is enough
  EXPECT_EQ(f.asked().size(), 1U);
  EXPECT_FALSE(f.got);
  f.deliveries.pump();
  ASSERT_TRUE(f.got);
  EXPECT_EQ(*f.got, delivery({event(1), event(2)}));

  // 10 ms later the next one is early: a pump 30 ms on is asked, and one run before then
  // delivers nothing and asks again.
  f.advance(10ms);
  f.deliveries.put(event(3));
  f.pull();
  EXPECT_FALSE(f.got);
  ASSERT_EQ(f.asked().size(), 2U);
  EXPECT_EQ(f.asked()[1], 30ms);
  f.advance(20ms);
  f.deliveries.pump();
  EXPECT_FALSE(f.got);
  ASSERT_EQ(f.asked().size(), 3U);
  EXPECT_EQ(f.asked()[2], 10ms);
  f.advance(10ms);
  f.deliveries.pump();
  EXPECT_EQ(f.got, delivery({event(3)}));
  // A pump with nobody waiting does nothing.
  f.deliveries.pump();
  EXPECT_EQ(f.asked().size(), 3U);
}

TEST(Deliveries, CloseReleasesAWaitingRelayAndKeepsWhatIsQueued) {
  Fixture f({.max_events = 1, .max_bytes = 1 << 20, .spacing = 40ms});
  ASSERT_TRUE(f.deliveries.put(event(1)));
  std::atomic<int> refused{0};
  std::thread relay([&] {
    if (!f.deliveries.put(event(2))) {
      ++refused;
    }
  });
  f.deliveries.close();
  relay.join();  // not stuck behind the page that never came
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(f.deliveries.put(event(3)));
  EXPECT_EQ(f.take(), delivery({event(1)}));
}

TEST(Deliveries, TheMainThreadsOwnLinesNeverWait) {
  Fixture f({.max_events = 1, .max_bytes = 10, .spacing = 40ms});
  ASSERT_TRUE(f.deliveries.put(event(1)));
  f.deliveries.add(event(2));  // beyond both limits
  f.deliveries.add(event(3));
  EXPECT_EQ(f.take(), delivery({event(1), event(2), event(3)}));
}

// A page loaded anew: its document asks with a new mark, the waiting pull of the old one is
// answered empty, and from then on the old document is told to stop and takes nothing, even
// when it asks again after the new one (a document on its way out may still run a while).
TEST(Deliveries, ADocumentReplacedByANewerOneTakesNothing) {
  Fixture f({.max_events = 100, .max_bytes = 1 << 20, .spacing = 40ms});
  f.pull("old");
  EXPECT_FALSE(f.got);
  std::optional<std::string> old_answer;
  f.deliveries.pull("old", [&](std::string d) { old_answer = std::move(d); });  // still waits
  f.pull("new");
  EXPECT_EQ(old_answer, "[]");
  EXPECT_FALSE(f.got);
  std::optional<std::string> again;
  f.deliveries.pull("old", [&](std::string d) { again = std::move(d); });
  EXPECT_EQ(again, "null");
  ASSERT_TRUE(f.deliveries.put(event(1)));
  f.advance(1s);
  f.deliveries.pump();
  EXPECT_EQ(f.got, delivery({event(1)}));  // the new page's pull, never replaced by the old
}

std::string miner_event(const nlohmann::json& payload) {
  return nlohmann::json::array({"miner-event", payload}).dump();
}

std::string stats_event(int n) {
  return miner_event({{"type", "stats"}, {"accepted", n}});
}

// Puts `payload` as the host does, with the role of its kind.
void put_event(Deliveries& deliveries, std::string_view name, const nlohmann::json& payload) {
  const std::string text = nlohmann::json::array({name, payload}).dump();
  ASSERT_TRUE(deliveries.put(text, gui::app::role_of(name, payload)));
}

TEST(Deliveries, RolesOfTheEvents) {
  using gui::app::role_of;
  struct Case {
    std::string_view event;
    nlohmann::json payload;
    std::string keep;
    bool fold;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"miner-event", {{"type", "stats"}}, "stats", true, false},
      {"miner-event", {{"type", "status"}, {"state", "mining"}}, "status", false, false},
      {"miner-event", {{"type", "pow"}}, "pow", false, false},
      {"miner-event", {{"type", "startup"}}, "startup", false, true},
      {"miner-event", {{"type", "tables"}, {"gpu", 0}}, "tables 0", false, false},
      {"miner-event", {{"type", "tables"}, {"gpu", 1023}}, "tables 1023", false, false},
      {"miner-event", {{"type", "tables"}, {"gpu", 1024}}, "", false, false},
      {"miner-event", {{"type", "tables"}, {"gpu", -1}}, "", false, false},
      {"miner-event", {{"type", "tables"}, {"gpu", "0"}}, "", false, false},
      {"miner-event", {{"type", "share"}}, "", false, false},
      {"miner-event", {{"type", 7}}, "", false, false},
      {"miner-event", nlohmann::json::array({"stats"}), "", false, false},
      {"miner-log", {{"text", "stats"}}, "", false, false},
      {"miner-stopped", 1, "", false, true},
      {"miner-stopped", nullptr, "", false, true},
  };
  for (const Case& c : cases) {
    const gui::app::EventRole role = role_of(c.event, c.payload);
    EXPECT_EQ(role.keep, c.keep) << c.payload.dump();
    EXPECT_EQ(role.fold, c.fold) << c.payload.dump();
    EXPECT_EQ(role.reset, c.reset) << c.payload.dump();
  }
}

// A newer statistics event replaces the one still queued, in its own place among the others,
// and never waits for room: a flood of them neither holds the miner back nor piles up.
TEST(Deliveries, AQueuedStatisticsEventIsReplacedByTheNewer) {
  Fixture f({.max_events = 3, .max_bytes = 1 << 20, .spacing = 40ms});
  put_event(f.deliveries, "miner-log", {{"text", "a"}});
  put_event(f.deliveries, "miner-event", {{"type", "stats"}, {"accepted", 1}});
  put_event(f.deliveries, "miner-log", {{"text", "b"}});
  std::thread relay([&] {
    for (int n = 2; n <= 10000; ++n) {
      put_event(f.deliveries, "miner-event", {{"type", "stats"}, {"accepted", n}});
    }
  });
  relay.join();  // the queue is full, yet none of them waited
  const std::string a = nlohmann::json::array({"miner-log", {{"text", "a"}}}).dump();
  const std::string b = nlohmann::json::array({"miner-log", {{"text", "b"}}}).dump();
  EXPECT_EQ(f.take(), delivery({a, b, stats_event(10000)}));
  // Once delivered, the next one is queued anew; a run's end is no place to fold across.
  f.advance(1s);
  put_event(f.deliveries, "miner-event", {{"type", "stats"}, {"accepted", 1}});
  put_event(f.deliveries, "miner-stopped", 1);
  put_event(f.deliveries, "miner-event", {{"type", "stats"}, {"accepted", 2}});
  EXPECT_EQ(f.take(), delivery({stats_event(1), nlohmann::json::array({"miner-stopped", 1}).dump(),
                                stats_event(2)}));
}

// A page loaded anew begins with the running miner's last delivered state events, in the order
// their kinds first came in the run, then what is queued; once the run has ended it receives
// none, and a new run's start drops what the one before left.
TEST(Deliveries, ANewDocumentBeginsWithTheRunsState) {
  Fixture f({.max_events = 100, .max_bytes = 1 << 20, .spacing = 40ms});
  const nlohmann::json startup = {{"type", "startup"}, {"gpus", {"CUDA #0: a", "CUDA #1: b"}}};
  const nlohmann::json connecting = {{"type", "status"}, {"state", "connecting"}};
  const nlohmann::json mining = {{"type", "status"}, {"state", "mining"}};
  const nlohmann::json pow = {{"type", "pow"}, {"algo", "KYVHash"}};
  const nlohmann::json tables0 = {{"type", "tables"}, {"gpu", 0}, {"window", 16}};
  const nlohmann::json tables1 = {{"type", "tables"}, {"gpu", 1}, {"window", 18}};
  const nlohmann::json tables0b = {{"type", "tables"}, {"gpu", 0}, {"window", 20}};
  const nlohmann::json share = {{"type", "share"}, {"accepted", true}};
  for (const auto& payload : {startup, connecting, pow, tables0, tables1, mining}) {
    put_event(f.deliveries, "miner-event", payload);
  }
  put_event(f.deliveries, "miner-event", {{"type", "stats"}, {"accepted", 1}});
  put_event(f.deliveries, "miner-log", {{"text", "a line"}});
  put_event(f.deliveries, "miner-event", share);
  put_event(f.deliveries, "miner-event", tables0b);
  ASSERT_TRUE(f.take());
  f.advance(1s);
  put_event(f.deliveries, "miner-event", {{"type", "stats"}, {"accepted", 2}});  // still queued

  f.pull("page-2");
  EXPECT_EQ(f.got, delivery({miner_event(startup), miner_event(mining), miner_event(pow),
                             miner_event(tables0b), miner_event(tables1), stats_event(1),
                             stats_event(2)}));
  // Only a new document's first delivery begins so.
  f.advance(1s);
  put_event(f.deliveries, "miner-log", {{"text", "next"}});
  f.pull("page-2");
  EXPECT_EQ(f.got, delivery({nlohmann::json::array({"miner-log", {{"text", "next"}}}).dump()}));

  // A new run's start leaves only its own.
  f.advance(1s);
  const nlohmann::json startup2 = {{"type", "startup"}, {"gpus", nlohmann::json::array()}};
  put_event(f.deliveries, "miner-event", startup2);
  f.pull("page-2");
  ASSERT_TRUE(f.got);
  f.advance(1s);
  f.pull("page-3");
  EXPECT_EQ(f.got, delivery({miner_event(startup2)}));

  // The run's end leaves nothing.
  f.advance(1s);
  put_event(f.deliveries, "miner-stopped", 1);
  f.pull("page-3");
  ASSERT_TRUE(f.got);
  f.pull("page-4");
  EXPECT_FALSE(f.got);  // nothing to deliver: it waits
}

// The window's web view died: its document's pull waits for a page that will never read it.
// Ending it keeps what comes next, the window's own line among it, for the page loaded anew.
TEST(Deliveries, WhatComesAfterADocumentEndedGoesToTheNextOne) {
  Fixture f({.max_events = 100, .max_bytes = 1 << 20, .spacing = 40ms});
  const nlohmann::json mining = {{"type", "status"}, {"state", "mining"}};
  put_event(f.deliveries, "miner-event", mining);
  f.pull("dead");
  ASSERT_TRUE(f.got);
  f.advance(1s);
  std::optional<std::string> dead;
  f.deliveries.pull("dead", [&](std::string d) { dead = std::move(d); });
  EXPECT_FALSE(dead);
  f.deliveries.document_ended();
  EXPECT_EQ(dead, "[]");
  const std::string line =
      nlohmann::json::array({"miner-log", {{"text", "the view was restarted"}}}).dump();
  f.deliveries.add(line);
  f.deliveries.pump();
  f.pull("reloaded");
  EXPECT_EQ(f.got, delivery({miner_event(mining), line}));
  std::optional<std::string> again;
  f.deliveries.pull("dead", [&](std::string d) { again = std::move(d); });
  EXPECT_EQ(again, "null");
}

// A state event too long to keep drops what its kind held: a reloaded page never has to take
// megabytes first, and never sees a state older than the one it replaced.
TEST(Deliveries, AnOverlongStateEventIsNotKept) {
  Fixture f({.max_events = 100, .max_bytes = 1 << 20, .spacing = 40ms});
  const nlohmann::json mining = {{"type", "status"}, {"state", "mining"}};
  const nlohmann::json huge = {{"type", "status"},
                               {"message", std::string(gui::app::MAX_KEPT_BYTES, 'x')}};
  put_event(f.deliveries, "miner-event", mining);
  put_event(f.deliveries, "miner-event", {{"type", "pow"}});
  put_event(f.deliveries, "miner-event", huge);
  ASSERT_TRUE(f.take());
  f.advance(1s);
  f.pull("reloaded");
  EXPECT_EQ(f.got, delivery({miner_event({{"type", "pow"}})}));
}

}  // namespace
