#pragma once
// The bounded share queue: many workers send `FoundShare` records without ever blocking, one
// pool session (or the reconnect loop between sessions) receives them without blocking.
// Shares are rare next to hashes, so one small mutex per operation is all it needs.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "shared/found_share.hpp"

namespace shared {

inline constexpr std::size_t SHARE_QUEUE_CAPACITY = 4096;

namespace detail {
struct ShareQueueState;
}

class ShareReceiver;

// Sending end. Copyable; every copy may be used from any thread at once.
class ShareSender {
 public:
  ShareSender() = default;  // sends nothing: every try_send fails

  // Puts the share in the queue unless it is full or the receiving end is gone; on failure the
  // share is handed back untouched in `share` and the result is false. Never blocks.
  [[nodiscard]] bool try_send(FoundShare& share);

 private:
  friend std::pair<ShareSender, ShareReceiver> make_share_queue(std::size_t capacity);
  explicit ShareSender(std::shared_ptr<detail::ShareQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ShareQueueState> state_;
};

// Receiving end. Move-only, one owner; its thread alone may receive. Dropping it makes every
// later send fail.
class ShareReceiver {
 public:
  ShareReceiver() = default;
  ShareReceiver(ShareReceiver&&) noexcept = default;
  ShareReceiver& operator=(ShareReceiver&&) noexcept;
  ShareReceiver(const ShareReceiver&) = delete;
  ShareReceiver& operator=(const ShareReceiver&) = delete;
  ~ShareReceiver();

  // The oldest queued share, or nothing when the queue is empty. Never blocks.
  [[nodiscard]] std::optional<FoundShare> try_recv();

  // Drops every queued share; returns how many there were.
  std::size_t drain();

 private:
  friend std::pair<ShareSender, ShareReceiver> make_share_queue(std::size_t capacity);
  explicit ShareReceiver(std::shared_ptr<detail::ShareQueueState> state)
      : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::ShareQueueState> state_;
};

// A new queue holding at most `capacity` shares.
[[nodiscard]] std::pair<ShareSender, ShareReceiver> make_share_queue(
    std::size_t capacity = SHARE_QUEUE_CAPACITY);

}  // namespace shared
