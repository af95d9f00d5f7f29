#pragma once
// A one-shot completion channel of unit messages: background work (a compile ahead) holds the
// sending end, a GPU worker polls the receiving end without blocking. The sender sends once, or
// its destruction closes the channel; either makes the receiver ready. Either end may be dropped
// at any time and on any thread; a message to a receiver that is gone is ignored.

#include <memory>
#include <utility>

namespace backend {

namespace detail {
struct CompletionState;
}

class CompletionHandle;

// The sending end; move-only. Destroying it without send() closes the channel.
class CompletionSender {
 public:
  CompletionSender(CompletionSender&&) noexcept = default;
  CompletionSender& operator=(CompletionSender&& other) noexcept;
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  ~CompletionSender();

  // Sends the one message; later calls do nothing.
  void send() noexcept;

 private:
  friend std::pair<CompletionSender, CompletionHandle> make_completion_channel();
  explicit CompletionSender(std::shared_ptr<detail::CompletionState> state)
      : state_(std::move(state)) {}
  void finish(bool sent) noexcept;

  std::shared_ptr<detail::CompletionState> state_;
};

// The receiving end; move-only. Polling never blocks.
class CompletionHandle {
 public:
  enum class Status { pending, message, closed };

  CompletionHandle(CompletionHandle&&) noexcept = default;
  CompletionHandle& operator=(CompletionHandle&&) noexcept = default;
  CompletionHandle(const CompletionHandle&) = delete;
  CompletionHandle& operator=(const CompletionHandle&) = delete;
  ~CompletionHandle() = default;

  [[nodiscard]] Status poll() const noexcept;
  // A message arrived or the channel closed: the work is over.
  [[nodiscard]] bool ready() const noexcept { return poll() != Status::pending; }

 private:
  friend std::pair<CompletionSender, CompletionHandle> make_completion_channel();
  explicit CompletionHandle(std::shared_ptr<detail::CompletionState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CompletionState> state_;
};

[[nodiscard]] std::pair<CompletionSender, CompletionHandle> make_completion_channel();

}  // namespace backend
