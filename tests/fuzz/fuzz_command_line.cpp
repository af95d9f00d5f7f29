// The command line plus KYV_ variables. The fuzzer's bytes are words separated by NUL bytes; a
// word "KYV_NAME=value" with a known name sets that variable instead of being an argument.
// Checks: parsing ends in options within their ranges, or in status 0 with exactly the help (long
// or short) or version text on standard output, or in status 2 with a usage error on standard error
// only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "ipc/ipc.hpp"
#include "main/args.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace {

constexpr std::array<std::string_view, 11> VARIABLES = {
    "KYV_MODE",    "KYV_POOL",   "KYV_USER",    "KYV_WALLET",    "KYV_WORKER",     "KYV_PASSWORD",
    "KYV_BACKEND", "KYV_GPU_ID", "KYV_THREADS", "KYV_INTENSITY", "KYV_REQUIRE_GPU"};

void clear_variables() {
  for (const auto name : VARIABLES) {
    FUZZ_CHECK(platform::unset_env(std::string(name)).has_value());
  }
}

std::string exit_text(const std::vector<std::string>& args) {
  const auto parsed = miner::Args::try_parse(args);
  FUZZ_CHECK(!parsed && parsed.error().status == 0);
  return parsed.error().out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string help = (clear_variables(), exit_text({"kyv-miner", "--help"}));
  static const std::string short_help = exit_text({"kyv-miner", "-h"});
  static const std::string version = exit_text({"kyv-miner", "--version"});

  std::vector<std::string> args = {"kyv-miner"};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= bytes.size();) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) {
      end = bytes.size();
    }
    const std::string word(bytes.substr(start, end - start));
    start = end + 1;
    const auto eq = word.find('=');
    bool variable = false;
    if (eq != std::string::npos) {
      for (const auto name : VARIABLES) {
        if (word.compare(0, eq, name) == 0 && eq == name.size()) {
          // A value the system cannot hold (invalid UTF-8 on Windows) is simply not set.
          (void)platform::set_env(std::string(name), word.substr(eq + 1));
          variable = true;
        }
      }
    }
    if (!variable) {
      args.push_back(word);
    }
  }

  const auto parsed = miner::Args::try_parse(args);
  clear_variables();
  if (parsed) {
    FUZZ_CHECK(parsed->intensity >= 1 && parsed->intensity <= 100);
    FUZZ_CHECK(parsed->stats_interval >= 1);
    return 0;
  }
  const miner::ParseExit& exit = parsed.error();
  if (exit.status == 0) {
    FUZZ_CHECK(exit.err.empty());
    FUZZ_CHECK(exit.out == help || exit.out == short_help || exit.out == version);
    return 0;
  }
  FUZZ_CHECK(exit.status == 2);
  FUZZ_CHECK(exit.out.empty());
  FUZZ_CHECK(exit.err.starts_with("error: "));
  FUZZ_CHECK(exit.err.ends_with("\n\nFor more information, try '--help'.\n"));
  FUZZ_CHECK(text::is_utf8(exit.err));
  return 0;
}
