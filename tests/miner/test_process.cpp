// Process services: environment, threads that fail alone, the processors it may run on.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kyvhash/lib.hpp"
#include "platform/process.hpp"
#include "processors.hpp"
#ifndef _WIN32
#include "support/affinity_posix.hpp"
#endif

namespace {

TEST(Environment, SetSeeInTheSnapshotAndRemove) {
  const std::string name = "KYV_PROCESS_TEST_VARIABLE";
  ASSERT_TRUE(platform::set_env(name, "v=1 \xC3\xA9"));  // '=' and UTF-8 in the value
  EXPECT_EQ(platform::get_env(name), "v=1 \xC3\xA9");
  const auto snapshot = platform::environment_snapshot();
  const auto found = std::find_if(snapshot.begin(), snapshot.end(),
                                  [&](const platform::EnvEntry& e) { return e.name == name; });
  ASSERT_NE(found, snapshot.end());
  EXPECT_EQ(found->value, "v=1 \xC3\xA9");

  ASSERT_TRUE(platform::unset_env(name));
  EXPECT_FALSE(platform::get_env(name));
  EXPECT_TRUE(platform::unset_env(name));  // removing what is not there is fine
  // A name no system accepts is an error with a text, not a crash.
  const auto bad = platform::set_env("", "x");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(Threads, RunDetachedAndAFailureEndsOnlyThatThread) {
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  ASSERT_TRUE(platform::start_thread("test-thread", [&ran] { ran.set_value(); }));
  EXPECT_EQ(ran_future.wait_for(std::chrono::minutes(2)), std::future_status::ready);

  // The throwing thread reports on standard error and ends; this process carries on.
  std::promise<void> thrown;
  auto thrown_future = thrown.get_future();
  ASSERT_TRUE(platform::start_thread("a-very-long-thread-name-beyond-fifteen", [&thrown] {
    thrown.set_value();
    throw std::runtime_error("expected failure in a test thread");
  }));
  EXPECT_EQ(thrown_future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  std::promise<void> after;
  auto after_future = after.get_future();
  ASSERT_TRUE(platform::start_thread("", [&after] { after.set_value(); }));
  EXPECT_EQ(after_future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  // Let the failing thread finish writing before the test ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Each thread starts as the one before it ends: the moment where a runtime's thread bookkeeping
// can lose the new thread (a detached std::thread under MinGW did, about once in a thousand).
TEST(Threads, ThreadsStartedBackToBackAllRun) {
  struct Count {
    std::mutex lock;
    std::condition_variable changed;
    int ran = 0;
  };
  const auto count = std::make_shared<Count>();  // a thread may still be leaving it at the end
  constexpr int kThreads = 2000;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(platform::start_thread("", [count] {
      const std::lock_guard hold(count->lock);
      ++count->ran;
      count->changed.notify_all();
    }));
    std::unique_lock hold(count->lock);
    ASSERT_TRUE(
        count->changed.wait_for(hold, std::chrono::minutes(2), [&] { return count->ran == i + 1; }))
        << "thread " << i << " never ran";
  }
}

// Signals when the thread's body, and everything it captured, has been released.
class ReleasedSignal {
 public:
  explicit ReleasedSignal(std::promise<void>& released) : released_(&released) {}
  ReleasedSignal(ReleasedSignal&& other) noexcept
      : released_(std::exchange(other.released_, nullptr)) {}
  ReleasedSignal(const ReleasedSignal&) = delete;
  ReleasedSignal& operator=(const ReleasedSignal&) = delete;
  ReleasedSignal& operator=(ReleasedSignal&&) = delete;
  ~ReleasedSignal() {
    if (released_ != nullptr) {
      released_->set_value();
    }
  }

 private:
  std::promise<void>* released_;
};

// The library ends a thread after a fatal error (a failed hash on a worker); on POSIX that
// unwinds the thread's stack, which the wrapper must let pass instead of swallowing it (the
// runtime would then abort the whole process).
TEST(Threads, ALibraryFatalErrorEndsOnlyThatThread) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows form ends the thread where it stands, without unwinding";
#else
  std::promise<void> released;
  auto released_future = released.get_future();
  auto signal = std::make_shared<ReleasedSignal>(released);
  ASSERT_TRUE(platform::start_thread("fatal-thread", [signal = std::move(signal)] {
    kyvhash::fatal_error("kyv-miner: expected fatal error in a test thread");
  }));
  // The captured signal is released only after the unwinding has left the wrapper's frames.
  ASSERT_EQ(released_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::promise<void> after;
  auto after_future = after.get_future();
  ASSERT_TRUE(platform::start_thread("after-fatal", [&after] { after.set_value(); }));
  EXPECT_EQ(after_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
#endif
}

TEST(System, CountsAtLeastOneProcessor) {
  EXPECT_GE(platform::usable_processors(), 1U);
  EXPECT_GE(kyv::detail::usable_processors(), 1U);
}

#ifndef _WIN32
// "All cores" is what the affinity mask allows (taskset, a container's cpuset), not the
// machine: a thread that narrows its own mask, as `taskset` does for a process, is counted the
// narrowed way by the miner and by the library's table builders alike.
TEST(System, CountsOnlyTheProcessorsTheAffinityMaskAllows) {
  const std::vector<int> allowed = testing_support::allowed_processors();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(platform::usable_processors(), allowed.size());
  EXPECT_EQ(kyv::detail::usable_processors(), allowed.size());
  if (allowed.size() < 2) {
    GTEST_SKIP() << "one processor only: there is nothing to narrow";
  }
  struct Case {
    const char* what;
    std::vector<int> cpus;
  };
  const std::vector<Case> cases = {
      {"the first processor", {allowed.front()}},
      {"the last processor", {allowed.back()}},
      {"the first two", {allowed[0], allowed[1]}},
      {"all but the first", {allowed.begin() + 1, allowed.end()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(testing_support::run_narrowed(c.cpus, [&c] {
      EXPECT_EQ(platform::usable_processors(), c.cpus.size());
      EXPECT_EQ(kyv::detail::usable_processors(), c.cpus.size());
    }));
  }
}
#endif

}  // namespace
