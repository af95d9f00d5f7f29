#pragma once
// The settings file: the page's settings object kept whole as settings.json in the per-user
// application-data folder, read as it was stored and replaced atomically (a temporary file of
// this process, forced to the storage device, renamed over the old file, and on POSIX the
// folder forced too), so that a crash at any step leaves the old or the new object whole. A
// file that holds no settings is kept beside itself before the first save over it, so what the
// user had is never lost to a keystroke. Only a regular file is read: a folder, a named pipe or
// a device standing at the path is never waited on and counts as a damaged file.

#include <cstddef>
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
  virtual std::expected<void, std::string> remove(const std::filesystem::path& path);
};

// The most a settings file may hold: no settings object comes near it. A larger file is
// damaged, refused by its size and never read whole.
inline constexpr std::size_t MAX_SETTINGS_BYTES = std::size_t{1} << 20;

// The system's file operations; `read` takes at most MAX_SETTINGS_BYTES.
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
// "{} is damaged: {}", "{} does not hold settings". A leading byte-order mark is skipped. A
// file over MAX_SETTINGS_BYTES is "{} is damaged: larger than 1 MiB", found without reading it.
// Something other than a regular file at `path` is never waited on nor read: it is
// "{} is damaged: not a regular file but a folder" (a named pipe, a socket, a device).
[[nodiscard]] std::expected<nlohmann::json, std::string> load_settings(
    const std::filesystem::path& path);

struct SavedSettings {
  // Where what stood at the path before was kept, when it held no settings (damaged, not an
  // object, not a regular file, or a regular file that could not be read); it replaced an older
  // copy.
  std::optional<std::filesystem::path> kept;
  // A full sentence when the save took place but could not be made safe against a crash: the
  // folder could not be forced to the storage device after the rename.
  std::optional<std::string> warning;
};

// Replaces the file with `settings`, which must be an object ("settings must be a JSON
// object"). In order:
// - the folder is created: "could not create {}: {}";
// - what stands at `path` and holds no settings is kept at damaged_settings_path: a file whose
//   bytes can be read is copied there now (through a temporary file and a rename), anything
//   else (a file over MAX_SETTINGS_BYTES too) is moved there just before the last step; a
//   failure of either is
//   "could not keep {}: {}" (the settings file, then the failed step's text);
// - the text is written to temporary_settings_path, forced to the device and closed:
//   "could not write {}: {}";
// - the temporary file is renamed over `path`: "could not save {}: {}".
// A failure leaves `path` as it was (a thing moved aside is moved back) and removes the
// temporary files this save made; when a removal or the move back fails too, the error ends
// with what stayed where. Once the rename is done the save has taken place, and a failure to
// force the folder to the device is the answer's warning, not a failure.
[[nodiscard]] std::expected<SavedSettings, std::string> save_settings(
    const std::filesystem::path& path, const nlohmann::json& settings,
    SettingsFiles& files = system_settings_files());

}  // namespace gui
