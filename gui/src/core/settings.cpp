// The settings file.
#include "settings.hpp"

#include <system_error>

#include "text.hpp"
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
  return platform::read_whole_file(path);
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
  auto content = platform::read_whole_file(path);
  if (!content) {
    if (content.error().missing) {
      return nlohmann::json(nullptr);
    }
    return std::unexpected("could not read " + shown + ": " +
                           text::valid_utf8(content.error().text));
  }
  auto value = parse_json_text(*content);
  if (!value) {
    return std::unexpected(shown + " is damaged: " + value.error());
  }
  if (!value->is_object()) {
    return std::unexpected(shown + " does not hold settings");
  }
  return std::move(*value);
}

namespace {

// Writes `bytes` to `target` through a temporary file beside it: created, written, forced to
// the device, closed, renamed over `target`, the folder forced. The error is the message of the
// failed step, naming the temporary file or `target`.
std::expected<void, std::string> replace_with(const std::filesystem::path& target,
                                              std::string_view bytes, SettingsFiles& files) {
  const std::filesystem::path temporary = temporary_settings_path(target);
  const auto write_failed = [&](const std::string& error) {
    return std::unexpected("could not write " + text::valid_utf8(platform::path_text(temporary)) +
                           ": " + text::valid_utf8(error));
  };
  auto file = files.create(temporary);
  if (!file) {
    return write_failed(file.error());
  }
  if (auto done = files.write(*file, bytes); !done) {
    return write_failed(done.error());
  }
  if (auto done = files.flush(*file); !done) {
    return write_failed(done.error());
  }
  if (auto done = files.close(*file); !done) {
    return write_failed(done.error());
  }
  const auto save_failed = [&](const std::string& error) {
    return std::unexpected("could not save " + text::valid_utf8(platform::path_text(target)) +
                           ": " + text::valid_utf8(error));
  };
  if (auto done = files.replace(temporary, target); !done) {
    return save_failed(done.error());
  }
  // The rename itself must survive a crash too.
  if (auto done = files.sync_folder(target.parent_path()); !done) {
    return save_failed(done.error());
  }
  return {};
}

// Keeps the file at `path` beside itself when it is there and holds no settings: its bytes are
// copied, or, when they cannot be read, the file itself is moved aside. A folder where the file
// should be is left alone (the save's rename then fails). Answers where it was kept.
std::expected<std::optional<std::filesystem::path>, std::string> keep_unreadable(
    const std::filesystem::path& path, SettingsFiles& files) {
  const std::filesystem::path kept = damaged_settings_path(path);
  const auto keep_failed = [&](const std::string& error) {
    return std::unexpected("could not keep " + text::valid_utf8(platform::path_text(path)) + ": " +
                           error);
  };
  auto content = files.read(path);
  if (content) {
    if (auto value = parse_json_text(*content); value && value->is_object()) {
      return std::nullopt;
    }
    if (auto done = replace_with(kept, *content, files); !done) {
      return keep_failed(done.error());
    }
    return kept;
  }
  std::error_code error;
  if (content.error().missing || !std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  if (auto done = files.replace(path, kept); !done) {
    return keep_failed("could not save " + text::valid_utf8(platform::path_text(kept)) + ": " +
                       text::valid_utf8(done.error()));
  }
  if (auto done = files.sync_folder(path.parent_path()); !done) {
    return keep_failed("could not save " + text::valid_utf8(platform::path_text(kept)) + ": " +
                       text::valid_utf8(done.error()));
  }
  return kept;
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
    return std::unexpected("could not create " + text::valid_utf8(platform::path_text(folder)) +
                           ": " + text::valid_utf8(made.error()));
  }
  auto kept = keep_unreadable(path, files);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (auto done = replace_with(path, settings_text(settings), files); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return SavedSettings{std::move(*kept)};
}

}  // namespace gui
