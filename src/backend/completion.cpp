// The completion channel: one atomic status shared by both ends.
#include "backend/completion.hpp"

#include <atomic>

namespace backend {

namespace detail {
struct CompletionState {
  std::atomic<CompletionHandle::Status> status{CompletionHandle::Status::pending};
};
}  // namespace detail

std::pair<CompletionSender, CompletionHandle> make_completion_channel() {
  auto state = std::make_shared<detail::CompletionState>();
  return {CompletionSender(state), CompletionHandle(state)};
}

CompletionSender& CompletionSender::operator=(CompletionSender&& other) noexcept {
  if (this != &other) {
    finish(false);
    state_ = std::move(other.state_);
  }
  return *this;
}

CompletionSender::~CompletionSender() {
  finish(false);
}

void CompletionSender::send() noexcept {
  finish(true);
}

void CompletionSender::finish(bool sent) noexcept {
  if (!state_) {
    return;
  }
  auto expected = CompletionHandle::Status::pending;
  state_->status.compare_exchange_strong(
      expected, sent ? CompletionHandle::Status::message : CompletionHandle::Status::closed,
      std::memory_order_release, std::memory_order_relaxed);
  state_.reset();
}

CompletionHandle::Status CompletionHandle::poll() const noexcept {
  return state_ ? state_->status.load(std::memory_order_acquire) : Status::closed;
}

}  // namespace backend
