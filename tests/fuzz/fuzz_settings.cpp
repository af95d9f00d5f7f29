// The settings file. The fuzzer's bytes are the content of settings.json. Model: the file loads
// as the object it holds when it is one JSON object (one byte-order mark before it skipped, a
// second one damage; no NUL byte; nested at most MAX_JSON_DEPTH levels), else it is damaged or
// holds no settings; what loads saves and loads back equal, in the layout of settings_text; what
// does not load is kept byte for byte at the first save over it, which then loads back. No
// temporary file stays.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "platform/files.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The system's file operations without forcing anything to the device: a crash of the fuzzer
// loses nothing that matters, and the forcing would cost most of the time.
class Unforced final : public gui::SettingsFiles {
 public:
  std::expected<void, std::string> flush(platform::OutputFile& /*file*/) override { return {}; }
  std::expected<void, std::string> sync_folder(const fs::path& /*folder*/) override { return {}; }
};

// The object the bytes hold by the model, or nothing.
std::optional<json> held_object(std::string_view bytes) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  if (bytes.starts_with(mark)) {
    bytes.remove_prefix(mark.size());
  }
  // nlohmann skips a mark of its own, so a second one must be refused here.
  if (bytes.starts_with(mark) || bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  json value = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object() || gui::json_depth(value) > gui::MAX_JSON_DEPTH) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFolder scratch("settings");
  const fs::path& folder = scratch.path();
  static Unforced files;
  const fs::path path = folder / "settings.json";
  const fs::path kept = gui::damaged_settings_path(path);
  std::error_code ignored;
  fs::remove(kept, ignored);

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  write_file(path, bytes);
  const std::string shown = platform::path_text(path);
  const auto loaded = gui::load_settings(path);
  const auto held = held_object(bytes);
  FUZZ_CHECK(loaded.has_value() == held.has_value());
  json saving = {{"rig", "r"}};
  if (loaded) {
    FUZZ_CHECK(*loaded == *held);
    saving = *loaded;
  } else {
    FUZZ_CHECK(loaded.error().starts_with(shown + " is damaged: ") ||
               loaded.error() == shown + " does not hold settings");
  }

  const auto saved = gui::save_settings(path, saving, files);
  FUZZ_CHECK(saved.has_value());
  FUZZ_CHECK(!saved->warning);
  FUZZ_CHECK(saved->kept.has_value() == !loaded.has_value());
  if (saved->kept) {
    FUZZ_CHECK(*saved->kept == kept);
    FUZZ_CHECK(read_file(kept) == bytes);
  }
  const std::string text = read_file(path);
  FUZZ_CHECK(text == gui::settings_text(saving));
  FUZZ_CHECK(!text.ends_with('\n'));
  const auto again = gui::load_settings(path);
  FUZZ_CHECK(again.has_value() && *again == saving);
  // Saving what was loaded back writes the same bytes.
  FUZZ_CHECK(gui::settings_text(*again) == text);
  FUZZ_CHECK(!fs::exists(gui::temporary_settings_path(path)));
  FUZZ_CHECK(!fs::exists(gui::temporary_settings_path(kept)));
  return 0;
}
