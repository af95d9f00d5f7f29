// The application's command line, and the stop timings the window tests read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.hpp"

namespace {

namespace fs = std::filesystem;
using gui::app::parse_options;

// Runs the options parser on argument lists and drives a handler wrapped by the timings object it
// returns. Each test works in its own temporary directory, named after the test, which is emptied
// before the test and removed after it. The second test then reads the log back from that
// directory and compares it with the messages sent.
struct TimingsFile : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("kyv-options-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(TimingsFile, OptionsAndTheFirstFaultyArgument) {
  const std::string file = (dir / "t.txt").string();
  // Nothing creates "missing", so opening a file below it for writing fails.
  const std::string unwritable = (dir / "missing" / "t.txt").string();
  struct Case {
    std::vector<std::string> arguments;
    bool automation;
    bool timings;
    std::string error;  // empty: accepted
  };
  const std::string unknown = " (the options are --automation and --stop-timings=FILE, for tests)";
  // The last two rows hold the same two faulty arguments in opposite order: the error must name
  // whichever comes first.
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
      // Has to be an ASSERT: error() is read next and needs a failed result.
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
  const auto handler = options->stop_timings->wrap(
      [&passed](std::string_view text, gui::app::Channel::Answer) { passed.emplace_back(text); });
  const std::string stop = R"({"call":"invoke","command":"stop_mining","args":{}})";
  const std::string start = R"({"call":"invoke","command":"start_mining","args":{}})";
  // The explicit std::string gives all four elements one type, without which the list could not be
  // deduced.
  for (const std::string& message : {start, stop, std::string("not json"), stop}) {
    handler(message, [](std::string) {});
  }
  EXPECT_EQ(passed, (std::vector<std::string>{start, stop, "not json", stop}));
  // The options are still alive here, so the lines must reach the file without waiting for their
  // destruction.
  std::ifstream in(file);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::istringstream fields(line);
    std::string word;
    long long received = 0;
    // Starting below received makes a truncated line fail: "stop 5" leaves done at -1, and 5 <= -1
    // is false.
    long long done = -1;
    fields >> word >> received >> done;
    EXPECT_EQ(word, "stop") << line;
    EXPECT_LE(received, done) << line;
  }
  // The loop checks nothing on an empty file; this count catches that.
  EXPECT_EQ(lines, 2u);
}

}  // namespace
