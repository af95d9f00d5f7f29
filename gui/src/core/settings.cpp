// The settings file.
#include "settings.hpp"

#include <system_error>

#include "text.hpp"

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
    return std::unexpected("no app data folder: " + valid_utf8(folder.error()));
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

std::string settings_text(const nlohmann::json& settings) {
  // nlohmann keeps object members in a std::map: ascending byte order at every level.
  return settings.dump(2);
}

std::expected<nlohmann::json, std::string> load_settings(const std::filesystem::path& path) {
  const std::string shown = valid_utf8(platform::path_text(path));
  auto content = platform::read_whole_file(path);
  if (!content) {
    if (content.error().missing) {
      return nlohmann::json(nullptr);
    }
    return std::unexpected("could not read " + shown + ": " + valid_utf8(content.error().text));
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

std::expected<void, std::string> save_settings(const std::filesystem::path& path,
                                               const nlohmann::json& settings,
                                               SettingsFiles& files) {
  if (!settings.is_object()) {
    return std::unexpected(std::string("settings must be a JSON object"));
  }
  const std::filesystem::path folder = path.parent_path();
  if (auto made = files.create_folders(folder); !made) {
    return std::unexpected("could not create " + valid_utf8(platform::path_text(folder)) + ": " +
                           valid_utf8(made.error()));
  }
  const std::string text = settings_text(settings);
  const std::filesystem::path temporary = temporary_settings_path(path);
  const auto write_failed = [&](const std::string& error) {
    return std::unexpected("could not write " + valid_utf8(platform::path_text(temporary)) + ": " +
                           valid_utf8(error));
  };
  auto file = files.create(temporary);
  if (!file) {
    return write_failed(file.error());
  }
  if (auto done = files.write(*file, text); !done) {
    return write_failed(done.error());
  }
  if (auto done = files.flush(*file); !done) {
    return write_failed(done.error());
  }
  if (auto done = files.close(*file); !done) {
    return write_failed(done.error());
  }
  const auto save_failed = [&](const std::string& error) {
    return std::unexpected("could not save " + valid_utf8(platform::path_text(path)) + ": " +
                           valid_utf8(error));
  };
  if (auto done = files.replace(temporary, path); !done) {
    return save_failed(done.error());
  }
  // The rename itself must survive a crash too.
  if (auto done = files.sync_folder(folder); !done) {
    return save_failed(done.error());
  }
  return {};
}

}  // namespace gui
