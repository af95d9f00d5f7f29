// A stand-in for kyv-miner.exe beside the real window under Wine, for what the window hands its
// children. At start it writes its whole environment, as the system gave it, to
// %KYV_STANDIN_RECORD%\env-<pid>.json (a JSON array of [name, value] pairs; written beside and
// renamed, so the file is whole once it is there). With --probe it then answers the hardware
// probe as the miner does; otherwise it reports a mining status and waits until it is ended.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace {

std::expected<void, std::string> record_environment() {
  const auto folder = platform::get_env("KYV_STANDIN_RECORD");
  if (!folder) {
    return std::unexpected(std::string("KYV_STANDIN_RECORD is not set"));
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const platform::EnvEntry& entry : platform::environment_snapshot()) {
    entries.push_back({entry.name, entry.value});
  }
  const std::filesystem::path path =
      platform::path_from_utf8(*folder) /
      ("env-" + std::to_string(platform::current_process_id()) + ".json");
  std::filesystem::path partial = path;
  partial += ".tmp";
  auto file = platform::OutputFile::create(partial);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (auto written = file->write(entries.dump(-1, ' ', true)); !written) {
    return written;
  }
  if (auto closed = file->close(); !closed) {
    return closed;
  }
  return platform::replace_file(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto recorded = record_environment(); !recorded) {
    platform::write_stderr("standin-miner: the environment was not recorded: " + recorded.error() +
                           "\n");
    return 3;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--probe") {
      platform::write_stdout(R"({"type":"probe","gpus":[],"cpu_cores":1,"cpu_path":"baseline"})"
                             "\n");
      return 0;
    }
  }
  platform::write_stdout(R"({"type":"status","state":"mining","message":"stand-in mining"})"
                         "\n");
  for (;;) {
    Sleep(INFINITE);
  }
}
