// A save killed at any step leaves the old or the new settings whole, and the next save works:
// a helper that kills itself after each step of a save, and a helper killed at random moments
// while it saves large objects over and over.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/child.hpp"
#include "platform/files.hpp"
#include "settings.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class KilledSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kyv-gui-kill-" + std::to_string(platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = dir_ / "app.kyvpool.miner" / "settings.json";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs the helper to its end; its exit code, none when a signal ended it.
  std::optional<int> run(const std::vector<std::string>& args) {
    auto started = platform::start_child(KILL_HELPER, args);
    EXPECT_TRUE(started.has_value()) << started.error();
    std::optional<int> code = -1;
    while (auto event = started->events.next()) {
      if (event->kind == platform::ChildEvent::Kind::terminated) {
        code = event->exit_code;
      }
    }
    return code;
  }

  // The generation of the stored object, after checking that it is whole.
  long stored_gen() {
    const auto loaded = gui::load_settings(path_);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    if (!loaded || !loaded->is_object()) {
      return -1;
    }
    EXPECT_EQ(loaded->at("pad").get<std::string>().size(), std::size_t{1} << 19);
    return loaded->at("gen").get<long>();
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(KilledSaves, AfterEachStep) {
  const std::pair<const char*, long> steps[] = {
      {"created", 1}, {"half-written", 1}, {"written", 1}, {"flushed", 1}, {"renamed", 2}};
  for (const auto& [step, expected] : steps) {
    ASSERT_EQ(run({path_.string(), "1", "none"}), 0);
    EXPECT_EQ(run({path_.string(), "2", step}), std::nullopt) << step;  // killed
    EXPECT_EQ(stored_gen(), expected) << step;
    ASSERT_TRUE(gui::save_settings(path_, {{"gen", 3}, {"pad", std::string(1 << 19, 'q')}}))
        << step;
    EXPECT_EQ(stored_gen(), 3) << step;
  }
}

TEST_F(KilledSaves, AtRandomMoments) {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> lines(1, 3);
  std::uniform_int_distribution<int> micros(0, 3000);
  for (int round = 0; round < 15; ++round) {
    auto started = platform::start_child(KILL_HELPER, {path_.string(), "loop"});
    ASSERT_TRUE(started.has_value()) << started.error();
    // Wait for some saves, then kill it somewhere inside a later one.
    long last_saved = 0;
    for (int wanted = lines(random); wanted > 0;) {
      auto event = started->events.next();
      ASSERT_TRUE(event.has_value());
      if (event->kind == platform::ChildEvent::Kind::stdout_line) {
        last_saved = std::stol(event->text.substr(6));
        --wanted;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
    ASSERT_TRUE(started->child.kill().has_value());
    while (auto event = started->events.next()) {
      if (event->kind == platform::ChildEvent::Kind::stdout_line) {
        last_saved = std::stol(event->text.substr(6));
      }
    }
    const long gen = stored_gen();
    EXPECT_TRUE(gen == last_saved || gen == last_saved + 1) << gen << " after " << last_saved;
    ASSERT_TRUE(gui::save_settings(path_, {{"gen", 0}, {"pad", std::string(1 << 19, 'r')}}));
    EXPECT_EQ(stored_gen(), 0);
  }
}

}  // namespace
