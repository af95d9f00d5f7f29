#pragma once
// Where the miner's text lines and events go: the shared state, the workers, the statistics
// reporter and the GPU backends all write through one `Output` that start-up makes and hands
// in. Whether the process writes JSON is a property of that object alone. Implementations must
// accept calls from any thread at once.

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

// The process's standard output and standard error. With `json` standard output carries only
// event lines (ipc::format_event), otherwise only text lines; error lines reach standard error
// in both modes. Each line and its line feed go out in one write.
[[nodiscard]] std::shared_ptr<Output> process_output(bool json);

}  // namespace shared
