#pragma once
// The miner's command line: fourteen options, most with a KYV_ environment variable behind
// them, parsed by CLI11 into `Args`. Start-up parses once, after its case-insensitive copy of
// the KYV_ variables; nothing else reads the command line or those variables.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/device.hpp"

namespace miner {

// Payout mode; picks the default pool port.
enum class Mode : std::uint8_t { pplns = 0, solo = 1 };

// Which devices mine; also the kind argument of GPU discovery, which defines it.
using BackendKind = backend::BackendKind;

// "pplns", "solo".
[[nodiscard]] std::string_view mode_name(Mode mode) noexcept;
// "auto", "cuda", "opencl", "cpu".
[[nodiscard]] std::string_view backend_name(BackendKind kind) noexcept;

// What parsing ended with when it did not yield an `Args`: text for standard output (help,
// version) or standard error (usage errors), and the exit status (0 or 2).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

struct Args {
  Mode mode = Mode::pplns;
  std::optional<std::string> pool;
  std::optional<std::string> user;
  std::optional<std::string> wallet;
  std::optional<std::string> rig;
  std::string password;  // a secret: never printed
  BackendKind backend = BackendKind::auto_;
  std::optional<std::size_t> gpu_id;
  std::optional<std::size_t> threads;
  std::uint32_t intensity = 100;     // 1 to 100
  std::uint64_t stats_interval = 5;  // at least 1
  bool json = false;
  bool require_gpu = false;
  bool probe = false;

  // Parses the process's arguments and environment. Help and version print to standard output
  // and end the process with status 0; usage errors print to standard error and end it with 2.
  // Main thread, once, before any other thread exists.
  [[nodiscard]] static Args parse(int argc, char** argv);

  // The same without ending the process: `args` is the whole command line, program name first;
  // the environment is read through the platform layer as it is now.
  [[nodiscard]] static std::expected<Args, ParseExit> try_parse(
      const std::vector<std::string>& args);
};

}  // namespace miner
