// The settings file.
#include "settings.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "host.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace gui {

std::expected<void, std::string> SettingsFiles::create_folders(
    const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(error.message());
  }
  return {};
}

std::expected<std::string, platform::ReadError> SettingsFiles::read(
    const std::filesystem::path& path) {
  return platform::read_whole_file(path, MAX_SETTINGS_BYTES);
}

std::expected<platform::OutputFile, std::string> SettingsFiles::create(
    const std::filesystem::path& path) {
  return platform::OutputFile::create(path);
}

std::expected<void, std::string> SettingsFiles::write(platform::OutputFile& file,
                                                      std::string_view bytes) {
  return file.write(bytes);
}

std::expected<void, std::string> SettingsFiles::flush(platform::OutputFile& file) {
  return file.flush_to_device();
}

std::expected<void, std::string> SettingsFiles::close(platform::OutputFile& file) {
  return file.close();
}

std::expected<void, std::string> SettingsFiles::replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  return platform::replace_file(from, to);
}

std::expected<void, std::string> SettingsFiles::sync_folder(const std::filesystem::path& folder) {
  return platform::sync_folder(folder);
}

std::expected<void, std::string> SettingsFiles::remove(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) {
    return std::unexpected(error.message());
  }
  return {};
}

SettingsFiles& system_settings_files() {
  static SettingsFiles files;  // stateless
  return files;
}

std::expected<std::filesystem::path, std::string> settings_path() {
  auto folder = platform::local_app_data_folder();
  if (!folder) {
    return std::unexpected("no app data folder: " + text::valid_utf8(folder.error()));
  }
  return *folder / "app.kyvpool.miner" / "settings.json";
}

std::filesystem::path temporary_settings_path(const std::filesystem::path& settings) {
  std::filesystem::path temporary = settings;
  std::string suffix(".");
  suffix.append(std::to_string(platform::current_process_id())).append(".tmp");
  temporary += suffix;
  return temporary;
}

std::filesystem::path damaged_settings_path(const std::filesystem::path& settings) {
  std::filesystem::path kept = settings;
  kept += ".damaged";
  return kept;
}

std::string settings_text(const nlohmann::json& settings) {
  // nlohmann keeps object members in a std::map: ascending byte order at every level.
  return settings.dump(2);
}

std::expected<nlohmann::json, std::string> load_settings(const std::filesystem::path& path) {
  const std::string shown = text::valid_utf8(platform::path_text(path));
  auto content = platform::read_whole_file(path, MAX_SETTINGS_BYTES);
  if (!content) {
    if (content.error().missing) {
      return nlohmann::json(nullptr);
    }
    if (content.error().too_large) {
      return std::unexpected(shown + " is damaged: larger than 1 MiB");
    }
    if (content.error().not_regular) {
      return std::unexpected(shown + " is damaged: " + text::valid_utf8(content.error().text));
    }
    return std::unexpected("could not read " + shown + ": " +
                           text::valid_utf8(content.error().text));
  }
  const text::JsonLimits limits{.max_depth = MAX_JSON_DEPTH};
  auto value = text::read_json(*content, limits);
  if (!value) {
    return std::unexpected(
        shown + " is damaged: " + text::json_error_text(*content, value.error(), limits));
  }
  if (!value->is_object()) {
    return std::unexpected(shown + " does not hold settings");
  }
  return std::move(*value);
}

namespace {

std::string shown(const std::filesystem::path& path) {
  return text::valid_utf8(platform::path_text(path));
}

// Removes a temporary file this save made and failed to use; `error` gains what stayed behind
// when that fails too.
std::string removed_after(SettingsFiles& files, const std::filesystem::path& temporary,
                          std::string error) {
  if (auto done = files.remove(temporary); !done) {
    error += " (" + shown(temporary) + " stays: " + text::valid_utf8(done.error()) + ")";
  }
  return error;
}

// Writes `bytes` to the temporary file beside `target`: created, written, forced to the device
// and closed. A failure is "could not write {}: {}", the temporary file removed again.
std::expected<std::filesystem::path, std::string> write_temporary(
    const std::filesystem::path& target, std::string_view bytes, SettingsFiles& files) {
  const std::filesystem::path temporary = temporary_settings_path(target);
  std::optional<std::string> failed;
  {
    auto file = files.create(temporary);
    if (!file) {
      // Nothing of this save is there to remove.
      return std::unexpected("could not write " + shown(temporary) + ": " +
                             text::valid_utf8(file.error()));
    }
    if (auto done = files.write(*file, bytes); !done) {
      failed = done.error();
    } else if (done = files.flush(*file); !done) {
      failed = done.error();
    } else if (done = files.close(*file); !done) {
      failed = done.error();
    }
  }  // closed here, so that Windows lets it be removed
  if (failed) {
    return std::unexpected(
        removed_after(files, temporary,
                      "could not write " + shown(temporary) + ": " + text::valid_utf8(*failed)));
  }
  return temporary;
}

// Renames this save's temporary file over `target`: "could not save {}: {}", the temporary
// file removed again.
std::expected<void, std::string> rename_over(const std::filesystem::path& temporary,
                                             const std::filesystem::path& target,
                                             SettingsFiles& files) {
  if (auto done = files.replace(temporary, target); !done) {
    return std::unexpected(
        removed_after(files, temporary,
                      "could not save " + shown(target) + ": " + text::valid_utf8(done.error())));
  }
  return {};
}

// What a save does with what stands at the settings path first.
struct Keeping {
  enum class How { nothing, copy, move } how = How::nothing;
  std::string bytes;  // for a copy
};

// Nothing for no file or one that holds settings; a copy of bytes that hold none; a move for
// anything that cannot be read (a regular file locked, denied or too large, a folder, a pipe, a
// device), so that a file of any size is kept by a rename, never copied.
Keeping what_to_keep(const std::filesystem::path& path, SettingsFiles& files) {
  auto content = files.read(path);
  if (!content) {
    return content.error().missing ? Keeping{} : Keeping{Keeping::How::move, {}};
  }
  if (auto value = text::read_json(*content, {.max_depth = MAX_JSON_DEPTH});
      value && value->is_object()) {
    return {};
  }
  return {Keeping::How::copy, std::move(*content)};
}

}  // namespace

std::expected<SavedSettings, std::string> save_settings(const std::filesystem::path& path,
                                                        const nlohmann::json& settings,
                                                        SettingsFiles& files) {
  if (!settings.is_object()) {
    return std::unexpected(std::string("settings must be a JSON object"));
  }
  const std::filesystem::path folder = path.parent_path();
  if (auto made = files.create_folders(folder); !made) {
    return std::unexpected("could not create " + shown(folder) + ": " +
                           text::valid_utf8(made.error()));
  }
  const auto keep_failed = [&](const std::string& error) {
    return std::unexpected("could not keep " + shown(path) + ": " + error);
  };
  const std::filesystem::path kept_path = damaged_settings_path(path);
  const Keeping keeping = what_to_keep(path, files);
  if (keeping.how == Keeping::How::copy) {
    auto temporary = write_temporary(kept_path, keeping.bytes, files);
    if (!temporary) {
      return keep_failed(temporary.error());
    }
    if (auto done = rename_over(*temporary, kept_path, files); !done) {
      return keep_failed(done.error());
    }
  }
  auto temporary = write_temporary(path, settings_text(settings), files);
  if (!temporary) {
    return std::unexpected(std::move(temporary.error()));
  }
  if (keeping.how == Keeping::How::move) {
    if (auto done = files.replace(path, kept_path); !done) {
      return keep_failed(removed_after(
          files, *temporary,
          "could not save " + shown(kept_path) + ": " + text::valid_utf8(done.error())));
    }
  }
  if (auto done = rename_over(*temporary, path, files); !done) {
    std::string error = std::move(done.error());
    if (keeping.how == Keeping::How::move) {
      if (auto back = files.replace(kept_path, path); !back) {
        error += " (what was there stays at " + shown(kept_path) + ": " +
                 text::valid_utf8(back.error()) + ")";
      }
    }
    return std::unexpected(std::move(error));
  }
  SavedSettings saved;
  if (keeping.how != Keeping::How::nothing) {
    saved.kept = kept_path;
  }
  // The renames themselves must survive a crash too; the save has taken place either way.
  if (auto done = files.sync_folder(folder); !done) {
    saved.warning = "The settings were saved, but " + shown(folder) +
                    " could not be forced to the storage device, so a crash may still undo the "
                    "save: " +
                    text::valid_utf8(done.error());
  }
  return saved;
}

}  // namespace gui
