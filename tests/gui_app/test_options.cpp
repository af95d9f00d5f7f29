// The application's command line, and the record of each stop the window tests read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/options.hpp"

namespace {

namespace fs = std::filesystem;
using gui::app::parse_options;

// Checks which arguments parse_options takes, and what the handler made by stop_timings->wrap
// writes to the timings file. The fixture gives each test an empty folder under the temporary
// directory, named after the test, so that tests running side by side do not share a file. A test
// parses the options, sends messages through the wrapped handler, then reads the file back with
// lines(). The options are still alive at that point, so a record has to reach the file without
// waiting for their destruction.
struct TimingsFile : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kyv-options-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was cut off leaves its folder behind, and its old t.txt could be taken for this
    // run's record. Removing a folder that does not exist is no error.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The file's lines, each split at its blanks.
  [[nodiscard]] std::vector<std::vector<std::string>> lines(const fs::path& file) const {
    std::vector<std::vector<std::string>> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      // The entry is added before any word is read, so a blank line counts as an empty record and
      // upsets the size checks.
      auto& words = found.emplace_back();
      for (std::string word; fields >> word;) {
        words.push_back(word);
      }
    }
    return found;
  }
  fs::path dir;
};

TEST_F(TimingsFile, OptionsAndTheFirstFaultyArgument) {
  const std::string file = (dir / "t.txt").string();
  // The folder "missing" is not created, so the file cannot be opened for writing.
  const std::string unwritable = (dir / "missing" / "t.txt").string();
  struct Case {
    std::vector<std::string> arguments;
    bool automation;
    bool timings;
    std::string error;  // empty: accepted
  };
  const std::string unknown = " (the options are --automation and --stop-timings=FILE, for tests)";
  // The last two rows hold the same two faults in opposite order: the one that comes first is
  // reported. An empty list is accepted like a lone program name.
  const Case cases[] = {
      {{"gui"}, false, false, ""},
      {{}, false, false, ""},
      {{"gui", "--automation"}, true, false, ""},
      {{"gui", "--stop-timings=" + file, "--automation"}, true, true, ""},
      {{"gui", "--stop-timings="},
       false,
       false,
       "kyv-miner-gui: unknown option: --stop-timings=" + unknown},
      {{"gui", "--bogus", "--stop-timings=" + unwritable},
       false,
       false,
       "kyv-miner-gui: unknown option: --bogus" + unknown},
      {{"gui", "--stop-timings=" + unwritable, "--bogus"},
       false,
       false,
       "kyv-miner-gui: cannot write --stop-timings=" + unwritable},
  };
  for (const Case& c : cases) {
    const auto options = parse_options(c.arguments);
    if (!c.error.empty()) {
      // error() must not be read from an accepted result, so this stops the test instead of going
      // on.
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error(), c.error);
      continue;
    }
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->window.automation, c.automation);
    EXPECT_EQ(options->stop_timings.has_value(), c.timings);
  }
}

TEST_F(TimingsFile, OnlyStopRequestsAreTimedAndEveryMessageIsPassedOn) {
  const fs::path file = dir / "t.txt";
  const auto options = parse_options({"gui", "--stop-timings=" + file.string()});
  ASSERT_TRUE(options && options->stop_timings);
  std::vector<std::string> passed;
  // The inner handler drops every answer, so the two stop records expected below cannot depend on
  // a reply being sent.
  const auto handler = options->stop_timings->wrap(
      [&passed](std::string_view text, gui::app::Channel::Answer) { passed.emplace_back(text); });
  const std::string stop = R"({"call":"invoke","command":"stop_mining","args":{}})";
  const std::string start = R"({"call":"invoke","command":"start_mining","args":{}})";
  for (const std::string& message : {start, stop, std::string("not json"), stop}) {
    handler(message, [](std::string) {});
  }
  EXPECT_EQ(passed, (std::vector<std::string>{start, stop, "not json", stop}));
  const auto record = lines(file);
  ASSERT_EQ(record.size(), 2u);
  for (const auto& words : record) {
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "stop");
    // Equal times are allowed, as a quick handler can return within one clock step.
    EXPECT_LE(std::stoll(words[1]), std::stoll(words[2]));
  }
}

// What the page is given after a stop: counted from the stop's return, whenever the pull was
// asked, up to and with the delivery that holds "miner-stopped"; of the deliveries before the
// stop only the last one's size.
TEST_F(TimingsFile, DeliveriesAfterAStopAreCountedUpToMinerStopped) {
  const fs::path file = dir / "t.txt";
  const auto options = parse_options({"gui", "--stop-timings=" + file.string()});
  ASSERT_TRUE(options && options->stop_timings);
  std::optional<gui::app::Channel::Answer> waiting;  // the pull the host has not answered
  std::vector<std::string> replies;
  const std::string pull = R"({"call":"events","page":"p"})";
  const std::string stop = R"({"call":"invoke","command":"stop_mining","args":{}})";
  const auto handler =
      options->stop_timings->wrap([&](std::string_view text, gui::app::Channel::Answer answer) {
        // A pull's answer is kept for deliver() to send later, as a host with no events yet would
        // do; other calls are answered at once.
        if (text == pull) {
          waiting = std::move(answer);
        } else {
          answer(R"({"ok":null})");
        }
      });
  const auto deliver = [&](const std::string& reply) {
    ASSERT_TRUE(waiting);
    // The answer is moved out and the slot emptied before the call, so each pull is answered once
    // and a delivery without a new pull fails the check above.
    auto answer = std::move(*waiting);
    waiting.reset();
    answer(reply);
    replies.push_back(reply);
  };
  const std::string earlier = R"({"ok":[["miner-log",{"text":"early"}]]})";
  const std::string before = R"({"ok":[["miner-log",{"text":"a"}],["miner-log",{"text":"b"}]]})";
  const std::string first = R"({"ok":[["miner-log",{"text":"c"}]]})";
  const std::string stopped = R"({"ok":[["miner-event",["miner-stopped",1]],["miner-stopped",1]]})";
  const std::string later = R"({"ok":[["miner-log",{"text":"d"}]]})";
  handler(pull, [](std::string) {});
  deliver(earlier);
  handler(pull, [](std::string) {});
  deliver(before);
  handler(pull, [](std::string) {});  // asked before the stop, answered after it
  handler(stop, [](std::string) {});
  deliver(first);
  handler(pull, [](std::string) {});
  deliver(stopped);
  handler(pull, [](std::string) {});
  deliver(later);
  EXPECT_EQ(replies, (std::vector<std::string>{earlier, before, first, stopped, later}));
  const auto record = lines(file);
  // One line for the stop itself and one for what followed; pulls add no lines of their own.
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0][0], "stop");
  // Two deliveries count, first and stopped, with 1 + 2 = 3 events and 35 + 64 = 99 bytes. The
  // last field is the 62 bytes of before, so the line reads "after-stop 2 3 99 62"; earlier and
  // later add nothing.
  EXPECT_EQ(record[1], (std::vector<std::string>{"after-stop", "2", "3",
                                                 std::to_string(first.size() + stopped.size()),
                                                 std::to_string(before.size())}));
}

}  // namespace
