// A scripted stand-in for kyv-miner: it does what the file named by FAKE_MINER_SCRIPT says, one
// step a line, so tests can drive the host core through every kind of output and ending.
//   out TEXT   TEXT and a line feed on stdout       err TEXT   the same on stderr
//   hex HEX    raw bytes on stdout                   args       its arguments as a JSON array
//   wait FILE  until FILE exists                     exit N     end with status N
//   hang       never end                             abort      end by std::abort
//   hold FILE  start a process that keeps stdout and stderr open until FILE exists
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "output_holder.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace {

void wait_for_file(const std::filesystem::path& file) {
  while (!std::filesystem::exists(file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  const auto args = platform::command_line(argc, argv);
  if (args.size() == 3 && args[1] == "--hold") {
    // Five minutes at most, so that a test that failed leaves nothing behind for long. A test
    // that ends writes the file and removes its folder at once, perhaps between two looks: the
    // folder gone releases too.
    const std::filesystem::path release = platform::path_from_utf8(args[2]);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!std::filesystem::exists(release) && std::filesystem::exists(release.parent_path()) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    platform::exit_process(0);
  }
  const auto script = platform::get_env("FAKE_MINER_SCRIPT");
  if (!script) {
    platform::exit_process(0);
  }
  std::ifstream in(*script, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    const std::string step = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (step == "out") {
      platform::write_stdout(rest + "\n");
    } else if (step == "err") {
      platform::write_stderr(rest + "\n");
    } else if (step == "hex") {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16));
      }
      platform::write_stdout(bytes);
    } else if (step == "args") {
      platform::write_stdout(
          nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())).dump() + "\n");
    } else if (step == "wait") {
      wait_for_file(rest);
    } else if (step == "hold") {
      const auto self = platform::current_executable();
      if (!self || !start_output_holder(*self, rest)) {
        platform::write_stderr("could not start the holder\n");
        platform::exit_process(70);
      }
    } else if (step == "exit") {
      platform::exit_process(std::stoi(rest));
    } else if (step == "abort") {
      std::abort();
    } else if (step == "hang") {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
  }
  platform::exit_process(0);
}
