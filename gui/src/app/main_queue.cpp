#include "app/main_queue.hpp"

#include <utility>

namespace gui::app {

void MainQueue::set_wake(std::function<void()> wake) {
  std::function<void()> call_now;
  {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    if (!tasks_.empty() && !woken_) {
      woken_ = true;
      call_now = wake_;
    }
  }
  if (call_now) {
    call_now();
  }
}

void MainQueue::post(Task task) {
  std::function<void()> call_now;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!woken_ && wake_) {
      woken_ = true;
      call_now = wake_;
    }
  }
  // Outside the lock: the wake may take the main loop's own lock.
  if (call_now) {
    call_now();
  }
}

void MainQueue::drain() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        woken_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace gui::app
