#pragma once
// Where the shared state, the CPU workers and the statistics reporter send their text lines and
// events. The process uses `default_output` (ipc::print, ipc::print_err, ipc::emit, which honour
// ipc::JSON_MODE); tests hand `Shared` a recorder instead. Implementations must accept calls from
// any thread at once.

#include <memory>
#include <string_view>

#include "ipc/ipc.hpp"

namespace shared {

class Output {
 public:
  virtual ~Output() = default;
  // A human-readable line for standard output (text mode only); no line feed in `line`.
  virtual void line(std::string_view line) = 0;
  // A warning or error line for standard error (both modes).
  virtual void error(std::string_view line) = 0;
  // An event line (JSON mode only).
  virtual void event(const ipc::Event& event) = 0;
  // Whether the process writes JSON: text lines are then dropped, so callers may skip
  // building them.
  [[nodiscard]] virtual bool json() const = 0;
};

// The process's standard output, standard error and event lines.
[[nodiscard]] std::shared_ptr<Output> default_output();

}  // namespace shared
