// Saves settings and dies on the spot: the stand-in for an application killed in the middle of
// a save. POSIX only (it kills itself with SIGKILL).
//   settings_kill_helper PATH GEN STEP   one save of {"gen": GEN, "pad": ...}, killed right after
//                                        STEP (created, half-written, written, flushed, renamed)
//                                        or not at all (none)
//   settings_kill_helper PATH loop       saves GEN 1, 2, 3, ... for ever, printing "saved GEN"
//                                        after each, until killed from outside
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/process.hpp"
#include "settings.hpp"

namespace {

// Large enough that a save takes several writes of the system, and within the settings file's
// bound.
const std::string PAD(1 << 19, 'p');

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) {
    ::pause();
  }
}

class KilledAfter : public gui::SettingsFiles {
 public:
  explicit KilledAfter(std::string step) : step_(std::move(step)) {}
  std::expected<platform::OutputFile, std::string> create(
      const std::filesystem::path& path) override {
    auto file = SettingsFiles::create(path);
    after("created");
    return file;
  }
  std::expected<void, std::string> write(platform::OutputFile& file,
                                         std::string_view bytes) override {
    if (step_ == "half-written") {
      (void)SettingsFiles::write(file, bytes.substr(0, bytes.size() / 2));
      die();
    }
    auto done = SettingsFiles::write(file, bytes);
    after("written");
    return done;
  }
  std::expected<void, std::string> flush(platform::OutputFile& file) override {
    auto done = SettingsFiles::flush(file);
    after("flushed");
    return done;
  }
  std::expected<void, std::string> replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override {
    auto done = SettingsFiles::replace(from, to);
    after("renamed");
    return done;
  }

 private:
  void after(std::string_view step) const {
    if (step == step_) {
      die();
    }
  }
  std::string step_;
};

nlohmann::json settings(long gen) {
  return {{"gen", gen}, {"pad", PAD}};
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  if (argc == 3 && std::string(argv[2]) == "loop") {
    for (long gen = 1;; ++gen) {
      if (!gui::save_settings(argv[1], settings(gen))) {
        platform::exit_process(3);
      }
      platform::write_stdout("saved " + std::to_string(gen) + "\n");
    }
  }
  if (argc != 4) {
    platform::write_stderr("usage: settings_kill_helper PATH GEN STEP | PATH loop\n");
    platform::exit_process(2);
  }
  KilledAfter files(argv[3]);
  const auto saved = gui::save_settings(argv[1], settings(std::stol(argv[2])), files);
  platform::exit_process(saved ? 0 : 1);
}
