// The settings file. The fuzzer's bytes are the content of settings.json; bytes that begin with
// 0xFF (which no JSON text does) stand for a file near the size bound instead: the rest of them
// after one byte that picks the size (from two bytes under 1 MiB to two over it) and the fill
// (NUL bytes, or at 1 MiB itself white space too), followed by the fill up to that size.
// Model: the file loads as the object it holds when it is one JSON object (one byte-order mark
// before it skipped, a second one damage; no NUL byte; nested at most MAX_JSON_DEPTH levels) of
// at most 1 MiB, else it is damaged (a larger file "larger than 1 MiB") or holds no settings;
// what loads saves and loads back equal, in the layout of settings_text; what does not load is kept
// byte for byte at the first save over it, which then loads back. No temporary file stays. Then the
// save again with one of its file steps failing (alone, or with every step after it failing too,
// the clean-up included; which one follows from the bytes): a failed save names its step and leaves
// the old file where it was (or says where it stays), a temporary file stays only where the error
// says so, and a save succeeds despite a failure only of the read of what stood there (moved aside
// whole) or of the folder's sync (with a warning).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "host.hpp"
#include "platform/files.hpp"
#include "settings.hpp"
#include "text/json.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The system's file operations without forcing anything to the device (a crash of the fuzzer
// loses nothing that matters, and the forcing would cost most of the time), any of which can be
// made to fail: the `fail_at`-th call of a save (from 1; 0 for none), and with `later` every
// call after it too.
class Faulty final : public gui::SettingsFiles {
 public:
  void plan(std::size_t fail_at, bool later) {
    calls_ = 0;
    fail_at_ = fail_at;
    later_ = later;
    failed_.clear();
  }
  [[nodiscard]] std::size_t calls() const { return calls_; }
  [[nodiscard]] bool failed(std::string_view step) const {
    return std::find(failed_.begin(), failed_.end(), step) != failed_.end();
  }

  std::expected<void, std::string> create_folders(const fs::path& folder) override {
    return fails("create_folders") ? injected() : SettingsFiles::create_folders(folder);
  }
  std::expected<std::string, platform::ReadError> read(const fs::path& path) override {
    if (fails("read")) {
      return std::unexpected(platform::ReadError{.text = "injected failure"});
    }
    return SettingsFiles::read(path);
  }
  std::expected<platform::OutputFile, std::string> create(const fs::path& path) override {
    if (fails("create")) {
      return std::unexpected(std::string("injected failure"));
    }
    return SettingsFiles::create(path);
  }
  std::expected<void, std::string> write(platform::OutputFile& file,
                                         std::string_view bytes) override {
    return fails("write") ? injected() : SettingsFiles::write(file, bytes);
  }
  std::expected<void, std::string> flush(platform::OutputFile& /*file*/) override {
    return fails("flush") ? injected() : std::expected<void, std::string>{};
  }
  std::expected<void, std::string> close(platform::OutputFile& file) override {
    return fails("close") ? injected() : SettingsFiles::close(file);
  }
  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) override {
    return fails("replace") ? injected() : SettingsFiles::replace(from, to);
  }
  std::expected<void, std::string> sync_folder(const fs::path& /*folder*/) override {
    return fails("sync_folder") ? injected() : std::expected<void, std::string>{};
  }
  std::expected<void, std::string> remove(const fs::path& path) override {
    return fails("remove") ? injected() : SettingsFiles::remove(path);
  }

 private:
  bool fails(std::string_view step) {
    ++calls_;
    const bool fail = fail_at_ != 0 && (calls_ == fail_at_ || (later_ && calls_ > fail_at_));
    if (fail) {
      failed_.emplace_back(step);
    }
    return fail;
  }
  static std::expected<void, std::string> injected() {
    return std::unexpected(std::string("injected failure"));
  }

  std::size_t calls_ = 0;
  std::size_t fail_at_ = 0;
  bool later_ = false;
  std::vector<std::string> failed_;
};

// The bound the error names.
constexpr std::size_t MIB = std::size_t{1} << 20;

// The file the fuzzer's bytes stand for: its content, and how much of it the model reads. A fill
// up to a size near the bound is NUL bytes, at which the reader stops at once, or white space,
// after which an object still loads; white space after a text changes nothing of what it reads
// as, so the model reads the part before it alone.
struct File {
  std::string content;
  std::size_t modelled;
  bool filled = false;
};
File file_for(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.front() != '\xFF') {
    return {std::string(bytes), bytes.size()};
  }
  // The size from two bytes under the bound to two over it; white space only at the bound
  // itself, as the reader takes its time over a MiB of it.
  const auto pick = static_cast<unsigned char>(bytes[1]);
  const std::size_t wanted = MIB - 2 + pick % 5;
  const bool white = wanted == MIB && pick / 5 % 2 == 1;
  File file{std::string(bytes.substr(2)), 0};
  const std::size_t unfilled = file.content.size();
  file.content.resize(std::max(unfilled, wanted), white ? ' ' : '\0');
  file.modelled = white ? unfilled : file.content.size();
  file.filled = true;
  return file;
}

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
  if (value.is_discarded() || !value.is_object() || text::json_depth(value) > gui::MAX_JSON_DEPTH) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFolder scratch("settings");
  const fs::path& folder = scratch.path();
  static Faulty files;
  const fs::path path = folder / "settings.json";
  const fs::path kept = gui::damaged_settings_path(path);
  const fs::path temporaries[] = {gui::temporary_settings_path(path),
                                  gui::temporary_settings_path(kept)};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const File file = file_for(input);
  // A file near the bound is checked but kept out of the corpus: each such run reads and copies
  // a MiB a few times, and the fuzzer would otherwise spend most of its time on them.
  const int verdict = file.filled ? -1 : 0;
  const std::string_view bytes = file.content;
  // The folder as this input finds it: the bytes at the path, nothing else.
  const auto start = [&] {
    std::error_code ignored;
    fs::remove(kept, ignored);
    for (const fs::path& t : temporaries) {
      fs::remove(t, ignored);
    }
    write_file(path, bytes);
  };
  start();

  const std::string shown = platform::path_text(path);
  const auto loaded = gui::load_settings(path);
  const auto held =
      bytes.size() <= MIB ? held_object(bytes.substr(0, file.modelled)) : std::nullopt;
  FUZZ_CHECK(loaded.has_value() == held.has_value());
  json saving = {{"rig", "r"}};
  if (loaded) {
    FUZZ_CHECK(*loaded == *held);
    saving = *loaded;
  } else if (bytes.size() > MIB) {
    FUZZ_CHECK(loaded.error() == shown + " is damaged: larger than 1 MiB");
  } else {
    FUZZ_CHECK(loaded.error() != shown + " is damaged: larger than 1 MiB");
    FUZZ_CHECK(loaded.error().starts_with(shown + " is damaged: ") ||
               loaded.error() == shown + " does not hold settings");
  }

  files.plan(0, false);
  const auto saved = gui::save_settings(path, saving, files);
  const std::size_t steps = files.calls();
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
  for (const fs::path& t : temporaries) {
    FUZZ_CHECK(!fs::exists(t));
  }

  // Then one of the save's steps fails (alone, or with every step after it), from the same
  // start: which one follows from the fuzzer's bytes, so that every input is one case and the
  // corpus keeps the inputs that reach each failure.
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char c : input) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  const std::size_t step = 1 + hash % steps;
  const bool later = (hash / steps) % 2 != 0;
  start();
  files.plan(step, later);
  const auto result = gui::save_settings(path, saving, files);
  if (result) {
    // A save takes place despite a failed read of what stood there (that is moved aside
    // whole) or a failed sync after the rename (a warning), and nothing else.
    FUZZ_CHECK(files.failed("sync_folder") || files.failed("read"));
    FUZZ_CHECK(result->warning.has_value() == files.failed("sync_folder"));
    FUZZ_CHECK(read_file(path) == text);
    FUZZ_CHECK(result->kept.has_value() == (!loaded || files.failed("read")));
    if (result->kept) {
      FUZZ_CHECK(read_file(kept) == bytes);
    }
    for (const fs::path& t : temporaries) {
      FUZZ_CHECK(!fs::exists(t));
    }
    return verdict;
  }
  const std::string& error = result.error();
  FUZZ_CHECK(error.starts_with("could not create ") || error.starts_with("could not write ") ||
             error.starts_with("could not save ") || error.starts_with("could not keep "));
  FUZZ_CHECK(error.find("injected failure") != std::string::npos);
  // The old file is where it was, byte for byte, or the error says where it stays.
  if (fs::exists(path)) {
    FUZZ_CHECK(read_file(path) == bytes);
  } else {
    FUZZ_CHECK(error.find("stays at " + platform::path_text(kept) + ": ") != std::string::npos);
    FUZZ_CHECK(read_file(kept) == bytes);
  }
  // A copy kept before the failure holds the old bytes.
  if (fs::exists(kept)) {
    FUZZ_CHECK(read_file(kept) == bytes);
  }
  for (const fs::path& t : temporaries) {
    FUZZ_CHECK(!fs::exists(t) ||
               error.find(platform::path_text(t) + " stays: ") != std::string::npos);
  }
  return verdict;
}
