/*
 * Implements a bounded queue whose two ends share one mutex-guarded state, which lives until the
 * last end lets go of it. Sends append at the back and receives take from the front; neither waits
 * for room or for items. Closing the receiver empties the queue and makes later sends fail.
 */
#include "shared/share_queue.hpp"

#include <deque>
#include <mutex>

namespace shared {

namespace detail {
struct ShareQueueState {
  explicit ShareQueueState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<FoundShare> items;
  bool receiver_alive = true;
};
}  // namespace detail

bool ShareSender::try_send(FoundShare& share) {
  if (!state_) {
    return false;
  }
  std::lock_guard lock(state_->mutex);
  // Both refusals come before the move, so a failed send leaves `share` whole. A capacity of 0
  // refuses every send.
  if (!state_->receiver_alive || state_->items.size() >= state_->capacity) {
    return false;
  }
  state_->items.push_back(std::move(share));
  return true;
}

ShareReceiver& ShareReceiver::operator=(ShareReceiver&& other) noexcept {
  if (this != &other) {
    // The old queue is closed before its pointer is replaced, so its senders start to fail; the
    // self-check keeps a self-assignment from closing the queue it should keep.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShareReceiver::~ShareReceiver() {
  close();
}

void ShareReceiver::close() noexcept {
  if (!state_) {
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->items.clear();
}

std::optional<FoundShare> ShareReceiver::try_recv() {
  if (!state_) {
    return std::nullopt;
  }
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) {
    return std::nullopt;
  }
  FoundShare share = std::move(state_->items.front());
  state_->items.pop_front();
  return share;
}

std::size_t ShareReceiver::drain() {
  if (!state_) {
    return 0;
  }
  // Swapped out under the lock but destroyed after it, so senders do not wait while the shares are
  // freed.
  std::deque<FoundShare> dropped;
  {
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->items);
  }
  return dropped.size();
}

std::pair<ShareSender, ShareReceiver> make_share_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::ShareQueueState>(capacity);
  return {ShareSender(state), ShareReceiver(state)};
}

}  // namespace shared
