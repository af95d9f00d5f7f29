// The managed state of the running miner.
#include "miner_state.hpp"

#include <utility>

namespace gui {

bool MinerState::is_mining() const {
  std::lock_guard lock(mutex_);
  return run_.has_value();
}

std::uint64_t MinerState::store(platform::Child child) {
  std::optional<Run> replaced;  // released after the lock; empty unless the caller erred
  std::lock_guard lock(mutex_);
  replaced = std::exchange(run_, Run{++latest_, std::move(child)});
  return latest_;
}

std::optional<platform::Child> MinerState::take() {
  std::lock_guard lock(mutex_);
  if (!run_) {
    return std::nullopt;
  }
  platform::Child child = std::move(run_->child);
  run_.reset();
  return child;
}

bool MinerState::finish(std::uint64_t id) {
  std::optional<Run> ended;
  {
    std::lock_guard lock(mutex_);
    if (run_ && run_->id == id) {
      ended = std::move(run_);
      run_.reset();
    }
    return latest_ == id;
  }
}

}  // namespace gui
