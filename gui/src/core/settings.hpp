#pragma once
// The settings file: the page's settings object kept whole as settings.json in the per-user
// application-data folder, read as it was stored and replaced atomically (a temporary file of
// this process, forced to the storage device, renamed over the old file, and on POSIX the
// folder forced too), so that a crash at any step leaves the old or the new object whole. A
// file that holds no settings is kept beside itself before the first save over it, so what the
// user had is never lost to a keystroke.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace gui {

// The file operations of a save, one call per step, so tests can stop a save after any step.
class SettingsFiles {
 public:
  virtual ~SettingsFiles() = default;
  virtual std::expected<void, std::string> create_folders(const std::filesystem::path& folder);
  virtual std::expected<std::string, platform::ReadError> read(const std::filesystem::path& path);
  virtual std::expected<platform::OutputFile, std::string> create(
      const std::filesystem::path& path);
  virtual std::expected<void, std::string> write(platform::OutputFile& file,
                                                 std::string_view bytes);
  virtual std::expected<void, std::string> flush(platform::OutputFile& file);
  virtual std::expected<void, std::string> close(platform::OutputFile& file);
  virtual std::expected<void, std::string> replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
  virtual std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);
};

// The system's file operations.
[[nodiscard]] SettingsFiles& system_settings_files();

// <local application data>/app.kyvpool.miner/settings.json, or "no app data folder: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> settings_path();

// The temporary file of this process beside `settings`: "settings.json.{pid}.tmp".
[[nodiscard]] std::filesystem::path temporary_settings_path(const std::filesystem::path& settings);

// Where a file that holds no settings is kept: "settings.json.damaged" beside `settings`.
[[nodiscard]] std::filesystem::path damaged_settings_path(const std::filesystem::path& settings);

// The file's layout: two spaces a level, ": " after keys, keys in ascending byte order, no
// line break after the closing brace.
[[nodiscard]] std::string settings_text(const nlohmann::json& settings);

// The stored object; null when there is no file; or "could not read {}: {}",
// "{} is damaged: {}", "{} does not hold settings". A leading byte-order mark is skipped.
[[nodiscard]] std::expected<nlohmann::json, std::string> load_settings(
    const std::filesystem::path& path);

struct SavedSettings {
  // Where the file that was there before was kept, when it held no settings (damaged, not an
  // object, or a regular file that could not be read); it replaced an older copy.
  std::optional<std::filesystem::path> kept;
};

// Replaces the file with `settings`, which must be an object ("settings must be a JSON
// object"); else "could not create {}: {}", "could not write {}: {}", "could not save {}: {}".
// A file already there that holds no settings is first kept at damaged_settings_path, or the
// save fails with "could not keep {}: {}" (the settings file, then the failed step's text). A
// failure leaves the file as it was.
[[nodiscard]] std::expected<SavedSettings, std::string> save_settings(
    const std::filesystem::path& path, const nlohmann::json& settings,
    SettingsFiles& files = system_settings_files());

}  // namespace gui
