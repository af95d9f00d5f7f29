#include "app/deliveries.hpp"

#include <algorithm>
#include <utility>

namespace gui::app {

Deliveries::Deliveries(DeliveryLimits limits, Schedule schedule, Now now)
    : limits_(limits), schedule_(std::move(schedule)), now_(std::move(now)) {}

bool Deliveries::put(std::string event) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] {
    return closed_ || queue_.empty() ||
           (queue_.size() < limits_.max_events && bytes_ + event.size() <= limits_.max_bytes);
  });
  if (closed_) {
    return false;
  }
  bytes_ += event.size();
  queue_.push_back(std::move(event));
  request_pump(lock);
  return true;
}

void Deliveries::add(std::string event) {
  std::unique_lock lock(mutex_);
  bytes_ += event.size();
  queue_.push_back(std::move(event));
  request_pump(lock);
}

std::optional<Deliveries::Clock::duration> Deliveries::due_in(Clock::time_point now) const {
  if (!waiting_ || queue_.empty()) {
    return std::nullopt;
  }
  if (!last_ || now >= *last_ + limits_.spacing) {
    return Clock::duration::zero();
  }
  return *last_ + limits_.spacing - now;
}

void Deliveries::request_pump(std::unique_lock<std::mutex>& lock) {
  if (pump_asked_) {
    return;
  }
  const std::optional<Clock::duration> delay = due_in(now_());
  if (!delay) {
    return;
  }
  pump_asked_ = true;
  lock.unlock();
  schedule_(*delay);  // outside the lock: it may take the main loop's own
}

void Deliveries::pull(const std::string& page, Answer answer) {
  std::optional<Answer> replaced;
  {
    std::lock_guard lock(mutex_);
    if (page != page_) {
      if (std::find(replaced_.begin(), replaced_.end(), page) != replaced_.end()) {
        answer("null");  // an earlier document: it stops asking
        return;
      }
      replaced_.push_back(std::exchange(page_, page));
      if (replaced_.size() > 16) {
        replaced_.pop_front();
      }
    }
    replaced = std::exchange(waiting_, std::move(answer));
  }
  if (replaced) {
    (*replaced)("[]");
  }
  pump();
}

void Deliveries::pump() {
  std::unique_lock lock(mutex_);
  pump_asked_ = false;
  const Clock::time_point now = now_();
  const std::optional<Clock::duration> delay = due_in(now);
  if (!delay) {
    return;
  }
  if (*delay > Clock::duration::zero()) {
    request_pump(lock);
    return;
  }
  std::string delivery = "[";
  for (std::string& event : queue_) {
    if (delivery.size() > 1) {
      delivery += ',';
    }
    delivery += event;
  }
  delivery += ']';
  queue_.clear();
  bytes_ = 0;
  last_ = now;
  Answer answer = std::move(*waiting_);
  waiting_.reset();
  lock.unlock();
  room_.notify_all();
  answer(std::move(delivery));
}

void Deliveries::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

}  // namespace gui::app
