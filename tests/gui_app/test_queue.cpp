// The main queue: work from many threads runs on the draining thread in posting order, and
// the main loop is woken once each time the queue fills.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/main_queue.hpp"

namespace {

using gui::app::MainQueue;

TEST(MainQueue, WorkPostedBeforeTheWakeIsKeptAndWakesIt) {
  MainQueue queue;
  std::vector<int> ran;
  queue.post([&] { ran.push_back(1); });
  queue.post([&] { ran.push_back(2); });
  int wakes = 0;
  queue.set_wake([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(ran.empty());
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainQueue, OneWakeUntilDrainedAndTasksPostedWhileDraining) {
  MainQueue queue;
  int wakes = 0;
  queue.set_wake([&] { ++wakes; });
  std::vector<int> ran;
  queue.post([&] {
    ran.push_back(1);
    queue.post([&] { ran.push_back(3); });  // runs in the same drain, after what came before
  });
  queue.post([&] { ran.push_back(2); });
  EXPECT_EQ(wakes, 1);
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wakes, 1);
  queue.post([&] { ran.push_back(4); });
  EXPECT_EQ(wakes, 2);
  queue.drain();
  EXPECT_EQ(ran.back(), 4);
}

TEST(MainQueue, EachThreadsTasksRunInItsOrder) {
  MainQueue queue;
  std::atomic<int> wakes = 0;
  queue.set_wake([&] { ++wakes; });
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  std::vector<std::vector<int>> seen(threads);
  std::vector<std::thread> posters;
  std::atomic<bool> done = false;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        queue.post([&seen, t, i] { seen[t].push_back(i); });
      }
    });
  }
  // Drain while they post, as the main loop would.
  std::thread drainer([&] {
    while (!done) {
      queue.drain();
    }
    queue.drain();
  });
  for (auto& poster : posters) {
    poster.join();
  }
  done = true;
  drainer.join();
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread));
    for (int i = 0; i < per_thread; ++i) {
      ASSERT_EQ(seen[t][i], i);
    }
  }
  EXPECT_GE(wakes.load(), 1);
}

}  // namespace
