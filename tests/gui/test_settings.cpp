// The settings file: where it lies, its layout, what counts as damaged, and that a failing step
// of a save leaves the old file whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "settings.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("kyv-gui-settings-" + std::to_string(platform::current_process_id()) + "-" +
            std::to_string(++counter));
    path_ = dir_ / "app.kyvpool.miner" / "settings.json";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void write_raw(const std::string& bytes) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  std::string read_raw() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string shown() { return platform::path_text(path_); }

  fs::path dir_;
  fs::path path_;
};

TEST_F(Settings, FirstStartThenSaveAndLoad) {
  EXPECT_EQ(gui::load_settings(path_).value(), nullptr);
  EXPECT_FALSE(fs::exists(dir_));  // reading creates nothing
  const json page = {
      {"rig", "r"}, {"mode", "solo"}, {"intensity", "55"}, {"hw", "cpu"}, {"address", "1abc"}};
  ASSERT_TRUE(gui::save_settings(path_, page).has_value());
  EXPECT_EQ(read_raw(),
            "{\n  \"address\": \"1abc\",\n  \"hw\": \"cpu\",\n  \"intensity\": \"55\",\n"
            "  \"mode\": \"solo\",\n  \"rig\": \"r\"\n}");
  EXPECT_EQ(gui::load_settings(path_).value(), page);

  const json nested = {{"z", {{"b", json::array()}, {"a", {1, "\u20ac"}}}}, {"e", json::object()}};
  ASSERT_TRUE(gui::save_settings(path_, nested).has_value());
  EXPECT_EQ(read_raw(),
            "{\n  \"e\": {},\n  \"z\": {\n    \"a\": [\n      1,\n      \"\u20ac\"\n    ],\n"
            "    \"b\": []\n  }\n}");
  EXPECT_EQ(gui::load_settings(path_).value(), nested);
  ASSERT_TRUE(gui::save_settings(path_, json::object()).has_value());
  EXPECT_EQ(read_raw(), "{}");
  // No temporary file stays behind after a save.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1);
}

TEST_F(Settings, WhatTheFileMayHold) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"\xef\xbb\xbf{\"rig\": \"r\"}", ""},  // a byte-order mark as some editors write it
      {" \r\n\t{}\n", ""},
      {"[1]", shown() + " does not hold settings"},
      {"\"text\"", shown() + " does not hold settings"},
      {"3", shown() + " does not hold settings"},
      {"true", shown() + " does not hold settings"},
      {"null", shown() + " does not hold settings"},
      {"", shown() + " is damaged: unexpected end of input at line 1 column 1"},
      {"{} {}", shown() + " is damaged: not valid JSON at line 1 column 4"},
      {"{}\nx", shown() + " is damaged: not valid JSON at line 2 column 1"},
      {std::string("{}\0junk", 6), shown() + " is damaged: not valid JSON at line 1 column 3"},
      {"{\"r\u00e9\": \xff}", shown() + " is damaged: not valid JSON at line 1 column 8"},
  };
  for (const Case& c : cases) {
    write_raw(c.bytes);
    const auto loaded = gui::load_settings(path_);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value() && loaded->is_object()) << c.bytes;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.bytes;
      EXPECT_EQ(loaded.error(), c.error);
      EXPECT_NO_THROW((void)json(loaded.error()).dump());
    }
  }
}

TEST_F(Settings, FoldersWhereFilesShouldBe) {
  fs::create_directories(path_);  // a folder named settings.json
  const auto loaded = gui::load_settings(path_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().rfind("could not read " + shown() + ": ", 0), 0u) << loaded.error();
  const auto saved = gui::save_settings(path_, json::object());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().rfind("could not save " + shown() + ": ", 0), 0u) << saved.error();

  // A file where the folder should be: nothing to read, and no folder to make.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app.kyvpool.miner") << "x";
  EXPECT_EQ(gui::load_settings(path_).value(), nullptr);
  const auto blocked = gui::save_settings(path_, json::object());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().rfind(
                "could not create " + platform::path_text(path_.parent_path()) + ": ", 0),
            0u)
      << blocked.error();

  for (const json& value : {json(nullptr), json::array(), json("s")}) {
    EXPECT_EQ(gui::save_settings(path_, value).error(), "settings must be a JSON object");
  }
}

// Fails one step of a save; the file keeps its old object.
class FailingStep : public gui::SettingsFiles {
 public:
  explicit FailingStep(int step) : step_(step) {}
  std::expected<platform::OutputFile, std::string> create(const fs::path& p) override {
    return fail(0, [&] { return SettingsFiles::create(p); });
  }
  std::expected<void, std::string> write(platform::OutputFile& f, std::string_view b) override {
    return fail(1, [&] { return SettingsFiles::write(f, b); });
  }
  std::expected<void, std::string> flush(platform::OutputFile& f) override {
    return fail(2, [&] { return SettingsFiles::flush(f); });
  }
  std::expected<void, std::string> close(platform::OutputFile& f) override {
    return fail(3, [&] { return SettingsFiles::close(f); });
  }
  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) override {
    return fail(4, [&] { return SettingsFiles::replace(from, to); });
  }

 private:
  template <class Step>
  auto fail(int step, Step real) -> decltype(real()) {
    if (step == step_) {
      return std::unexpected(std::string("disk on fire"));
    }
    return real();
  }
  int step_;
};

TEST_F(Settings, AFailedStepKeepsTheOldFile) {
  ASSERT_TRUE(gui::save_settings(path_, {{"old", true}}).has_value());
  const std::string temporary = platform::path_text(gui::temporary_settings_path(path_));
  EXPECT_NE(temporary.find(std::to_string(platform::current_process_id())), std::string::npos);
  const std::string errors[] = {
      "could not write " + temporary + ": disk on fire",
      "could not write " + temporary + ": disk on fire",
      "could not write " + temporary + ": disk on fire",
      "could not write " + temporary + ": disk on fire",
      "could not save " + shown() + ": disk on fire",
  };
  for (int step = 0; step < 5; ++step) {
    FailingStep files(step);
    const auto saved = gui::save_settings(path_, {{"new", true}}, files);
    ASSERT_FALSE(saved.has_value()) << step;
    EXPECT_EQ(saved.error(), errors[step]);
    EXPECT_EQ(gui::load_settings(path_).value(), (json{{"old", true}})) << step;
  }
  // The next save reuses the temporary file left behind.
  ASSERT_TRUE(gui::save_settings(path_, {{"new", true}}).has_value());
  EXPECT_EQ(gui::load_settings(path_).value(), (json{{"new", true}}));
}

TEST_F(Settings, WhatHeldNoSettingsIsKeptBeforeTheFirstSave) {
  const fs::path kept = gui::damaged_settings_path(path_);
  EXPECT_EQ(kept.filename(), "settings.json.damaged");
  const json page = {{"address", ""}, {"rig", "r"}};
  // Each case replaces the copy the one before it left.
  const std::string damaged[] = {
      "{\"address\": \"1Kyv",  // cut short
      "[\"not\", \"settings\"]",
      "",
      std::string("{\"rig\": \"a\0b\"}", 14),
      "{\"address\": 12345, \"mode\": true}} trailing",
  };
  for (const std::string& bytes : damaged) {
    write_raw(bytes);
    const auto saved = gui::save_settings(path_, page);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->kept, std::optional<fs::path>(kept)) << bytes;
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_EQ(gui::load_settings(path_).value(), page);
    // Saves over a file that holds settings keep nothing more.
    const auto again = gui::save_settings(path_, {{"rig", "s"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kept, std::nullopt);
  }
  // A file that holds settings, or none at all, leaves no copy.
  fs::remove_all(dir_);
  EXPECT_EQ(gui::save_settings(path_, page).value().kept, std::nullopt);
  EXPECT_EQ(gui::save_settings(path_, page).value().kept, std::nullopt);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1);
}

// Reads fail as a locked or unreadable file does; the other steps are the system's.
class UnreadableFile : public gui::SettingsFiles {
 public:
  std::expected<std::string, platform::ReadError> read(const fs::path& p) override {
    if (p.filename() == "settings.json") {
      return std::unexpected(platform::ReadError{false, "access denied"});
    }
    return SettingsFiles::read(p);
  }
};

TEST_F(Settings, AFileThatCannotBeReadIsMovedAside) {
  write_raw("{\"rig\": \"unseen\"}");
  UnreadableFile files;
  const auto saved = gui::save_settings(path_, {{"rig", "new"}}, files);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const fs::path kept = gui::damaged_settings_path(path_);
  EXPECT_EQ(saved->kept, std::optional<fs::path>(kept));
  EXPECT_EQ(gui::load_settings(kept).value(), (json{{"rig", "unseen"}}));
  EXPECT_EQ(gui::load_settings(path_).value(), (json{{"rig", "new"}}));
}

TEST_F(Settings, AFailedCopyKeepsTheDamagedFile) {
  const std::string bytes = "{\"address\": \"1Kyv";
  const std::string shown_kept = platform::path_text(gui::damaged_settings_path(path_));
  const std::string temporary =
      platform::path_text(gui::temporary_settings_path(gui::damaged_settings_path(path_)));
  // The copy's own steps come first: create, write, flush, close, rename.
  const std::string errors[] = {
      "could not keep " + shown() + ": could not write " + temporary + ": disk on fire",
      "could not keep " + shown() + ": could not write " + temporary + ": disk on fire",
      "could not keep " + shown() + ": could not write " + temporary + ": disk on fire",
      "could not keep " + shown() + ": could not write " + temporary + ": disk on fire",
      "could not keep " + shown() + ": could not save " + shown_kept + ": disk on fire",
  };
  for (int step = 0; step < 5; ++step) {
    write_raw(bytes);
    FailingStep files(step);
    const auto saved = gui::save_settings(path_, {{"new", true}}, files);
    ASSERT_FALSE(saved.has_value()) << step;
    EXPECT_EQ(saved.error(), errors[step]);
    EXPECT_EQ(read_raw(), bytes) << step;
  }
}

}  // namespace
