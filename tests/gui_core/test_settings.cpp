// The settings file: where it lies, its layout, what counts as damaged (a folder or a named pipe
// too, never waited on), that a failing step of a save leaves the old file whole and takes its
// temporary file with it, and that a sync after the rename only warns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
  fs::create_directories(path_ / "inner");  // a folder named settings.json, not empty
  const auto loaded = gui::load_settings(path_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), shown() + " is damaged: not a regular file but a folder");
  // Kept aside whole, like a damaged file, and the save takes its place.
  const fs::path kept = gui::damaged_settings_path(path_);
  const auto saved = gui::save_settings(path_, {{"rig", "r"}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->kept, std::optional<fs::path>(kept));
  EXPECT_TRUE(fs::is_directory(kept / "inner"));
  EXPECT_EQ(gui::load_settings(path_).value(), (json{{"rig", "r"}}));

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

// Fails one step of a save (on its `call`th call, from 1), and the removal of a temporary file
// when told to; the other steps are the system's.
class FailingStep : public gui::SettingsFiles {
 public:
  enum Step { create_step, write_step, flush_step, close_step, replace_step, sync_step, none };
  explicit FailingStep(int step, int call = 1, bool removal_fails = false)
      : step_(step), call_(call), removal_fails_(removal_fails) {}
  std::expected<platform::OutputFile, std::string> create(const fs::path& p) override {
    return fail(create_step, [&] { return SettingsFiles::create(p); });
  }
  std::expected<void, std::string> write(platform::OutputFile& f, std::string_view b) override {
    return fail(write_step, [&] { return SettingsFiles::write(f, b); });
  }
  std::expected<void, std::string> flush(platform::OutputFile& f) override {
    return fail(flush_step, [&] { return SettingsFiles::flush(f); });
  }
  std::expected<void, std::string> close(platform::OutputFile& f) override {
    return fail(close_step, [&] { return SettingsFiles::close(f); });
  }
  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) override {
    return fail(replace_step, [&] { return SettingsFiles::replace(from, to); });
  }
  std::expected<void, std::string> sync_folder(const fs::path& folder) override {
    return fail(sync_step, [&] { return SettingsFiles::sync_folder(folder); });
  }
  std::expected<void, std::string> remove(const fs::path& p) override {
    if (removal_fails_) {
      return std::unexpected(std::string("still locked"));
    }
    return SettingsFiles::remove(p);
  }

 private:
  template <class Step>
  auto fail(int step, Step real) -> decltype(real()) {
    if (step == step_ && ++calls_ == call_) {
      return std::unexpected(std::string("disk on fire"));
    }
    return real();
  }
  int step_;
  int call_;
  bool removal_fails_;
  int calls_ = 0;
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
    // The failed save took its temporary file with it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1) << step;
  }
  // A temporary file that cannot be removed either is named in the error.
  FailingStep stuck(FailingStep::write_step, 1, /*removal_fails=*/true);
  EXPECT_EQ(
      gui::save_settings(path_, {{"new", true}}, stuck).error(),
      "could not write " + temporary + ": disk on fire (" + temporary + " stays: still locked)");
  // The next save reuses the temporary file left behind.
  ASSERT_TRUE(gui::save_settings(path_, {{"new", true}}).has_value());
  EXPECT_EQ(gui::load_settings(path_).value(), (json{{"new", true}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1);
}

TEST_F(Settings, ASyncFailureAfterTheRenameIsAWarningOnASaveThatTookPlace) {
  ASSERT_TRUE(gui::save_settings(path_, {{"old", true}}).has_value());
  FailingStep files(FailingStep::sync_step);
  const auto saved = gui::save_settings(path_, {{"new", true}}, files);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->kept, std::nullopt);
  EXPECT_EQ(saved->warning, "The settings were saved, but " +
                                platform::path_text(path_.parent_path()) +
                                " could not be forced to the storage device, so a crash may "
                                "still undo the save: disk on fire");
  EXPECT_EQ(gui::load_settings(path_).value(), (json{{"new", true}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1);
  // A save that syncs says nothing more.
  EXPECT_EQ(gui::save_settings(path_, {{"new", 2}}).value().warning, std::nullopt);
}

TEST_F(Settings, AnUnwritableFolderFailsTheSaveAndKeepsTheFile) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions are ACLs on Windows";
#else
  ASSERT_TRUE(gui::save_settings(path_, {{"old", true}}).has_value());
  const fs::path folder = path_.parent_path();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  struct Restore {
    fs::path folder;
    ~Restore() { fs::permissions(folder, fs::perms::owner_all); }
  } restore{folder};
  if (::access(folder.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user may write into any folder";
  }
  const auto saved = gui::save_settings(path_, {{"new", true}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(
      saved.error().rfind(
          "could not write " + platform::path_text(gui::temporary_settings_path(path_)) + ": ", 0),
      0u)
      << saved.error();
  EXPECT_EQ(gui::load_settings(path_).value(), (json{{"old", true}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
#endif
}

TEST_F(Settings, ANamedPipeIsNeverWaitedOnAndIsKeptAside) {
#ifdef _WIN32
  GTEST_SKIP() << "a named pipe cannot stand in a Windows folder";
#else
  fs::create_directories(path_.parent_path());
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Without a writer, a blocking open or read would never return; the limit is generous.
  const auto within_limit = [&](auto call) {
    auto running = std::async(std::launch::async, call);
    if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let the stuck call go (a writer that closes at once ends its wait), then fail.
      const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) {
        ::close(writer);
      }
      ADD_FAILURE() << "waited on the named pipe";
    }
    return running.get();
  };
  const auto loaded = within_limit([&] { return gui::load_settings(path_); });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), shown() + " is damaged: not a regular file but a named pipe");
  const auto saved = within_limit([&] { return gui::save_settings(path_, {{"rig", "r"}}); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const fs::path kept = gui::damaged_settings_path(path_);
  EXPECT_EQ(saved->kept, std::optional<fs::path>(kept));
  EXPECT_TRUE(fs::is_fifo(kept));
  EXPECT_EQ(gui::load_settings(path_).value(), (json{{"rig", "r"}}));
#endif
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

// A file over the bound is damaged by its size alone, found without reading it, and the first
// save keeps it by a rename: the same file (a hard link to it still names it), not a copy. A
// sparse file of 2 GB stands for one that would fill the memory if it were read.
TEST_F(Settings, AFileOverTheBoundIsRefusedUnreadAndMovedAside) {
  struct Case {
    std::uintmax_t size;
    bool refused;
  };
  const Case cases[] = {
      {gui::MAX_SETTINGS_BYTES, false},
      {gui::MAX_SETTINGS_BYTES + 1, true},
      {std::uintmax_t{2} << 30, true},
  };
  const fs::path kept = gui::damaged_settings_path(path_);
  const fs::path witness = dir_ / "witness";
  for (const Case& c : cases) {
    // An object padded with white space to the size; past 2 MiB the rest is a hole.
    const std::string object = "{\"rig\": \"big\"}";
    const auto padded = static_cast<std::size_t>(std::min<std::uintmax_t>(c.size, 2 << 20));
    write_raw(object + std::string(padded - object.size(), ' '));
    fs::resize_file(path_, c.size);
    fs::remove(witness);
    fs::create_hard_link(path_, witness);
    const auto loaded = gui::load_settings(path_);
    if (!c.refused) {
      EXPECT_EQ(loaded.value(), (json{{"rig", "big"}})) << c.size;
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.size;
    EXPECT_EQ(loaded.error(), shown() + " is damaged: larger than 1 MiB");
    const auto saved = gui::save_settings(path_, {{"rig", "r"}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->kept, std::optional<fs::path>(kept));
    EXPECT_TRUE(fs::equivalent(kept, witness)) << c.size;
    EXPECT_EQ(fs::file_size(kept), c.size);
    EXPECT_EQ(gui::load_settings(path_).value(), (json{{"rig", "r"}}));
  }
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

// Reads fail as for a locked file, and one rename fails: the first moves the file aside, the
// second puts the new file in its place, the third would move it back.
class UnreadableAndFailingRename : public UnreadableFile {
 public:
  explicit UnreadableAndFailingRename(std::vector<int> failing) : failing_(std::move(failing)) {}
  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) override {
    if (std::find(failing_.begin(), failing_.end(), ++calls_) != failing_.end()) {
      return std::unexpected(std::string("disk on fire"));
    }
    return SettingsFiles::replace(from, to);
  }

 private:
  std::vector<int> failing_;
  int calls_ = 0;
};

TEST_F(Settings, AFailedMoveAsideOrSaveLeavesTheUnreadableFileWhereItWas) {
  const std::string bytes = "{\"rig\": \"unseen\"}";
  const std::string kept = platform::path_text(gui::damaged_settings_path(path_));
  const struct {
    std::vector<int> failing;
    std::string error;
    bool moved_back;  // else it stays aside
  } cases[] = {
      {{1}, "could not keep " + shown() + ": could not save " + kept + ": disk on fire", true},
      {{2}, "could not save " + shown() + ": disk on fire", true},
      {{2, 3},
       "could not save " + shown() + ": disk on fire (what was there stays at " + kept +
           ": disk on fire)",
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    write_raw(bytes);
    UnreadableAndFailingRename files(c.failing);
    const auto saved = gui::save_settings(path_, {{"rig", "new"}}, files);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error);
    const fs::path where = c.moved_back ? path_ : gui::damaged_settings_path(path_);
    std::ifstream in(where, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << c.error;
    // Nothing else stays: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1) << c.error;
  }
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
