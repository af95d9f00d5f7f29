#pragma once
// MinerState: the application's one managed state, the running miner of at most one run. Each
// stored run has an id, so that the end of an older run can never empty the state of a newer
// one or report the newer run as stopped. All members are callable from any thread; the lock
// is held only to read, store, take or empty, never across a process start, a kill, an event
// or a file operation.

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/child.hpp"

namespace gui {

class MinerState {
 public:
  // Whether a run is stored.
  [[nodiscard]] bool is_mining() const;

  // Stores a started run's child; the caller has found the state empty just before (commands
  // arrive one at a time). Returns the run's id, newer runs getting larger ids.
  std::uint64_t store(platform::Child child);

  // Takes the stored run's child out, leaving the state empty; nothing when idle.
  [[nodiscard]] std::optional<platform::Child> take();

  // The end of run `id`: empties the state only when it still holds that run. True when no
  // newer run has been stored since, so that the run's "miner-stopped" is still due.
  [[nodiscard]] bool finish(std::uint64_t id);

 private:
  struct Run {
    std::uint64_t id;
    platform::Child child;
  };
  mutable std::mutex mutex_;
  std::optional<Run> run_;
  std::uint64_t latest_ = 0;  // id of the last run stored
};

}  // namespace gui
