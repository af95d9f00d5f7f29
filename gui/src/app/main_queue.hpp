#pragma once
// Work handed to the window's main thread from any thread, run there in the order it was
// posted. The core's event sink and its late replies go through here, so the page receives
// events in emission order and never from a foreign thread.

#include <deque>
#include <functional>
#include <mutex>

namespace gui::app {

class MainQueue {
 public:
  using Task = std::function<void()>;

  // `wake` is called, from whichever thread posts, each time the queue goes from empty to
  // holding work; it must make the main thread call drain() soon (it must not call drain()
  // itself). Set it once, on the main thread; work posted before is kept, and wakes it then.
  void set_wake(std::function<void()> wake);

  // Any thread. The task runs on the main thread, after every task posted before it.
  void post(Task task);

  // Main thread only: runs the tasks queued now and those they post, in order, until the
  // queue is empty. A task must not throw.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
  std::function<void()> wake_;
  bool woken_ = false;  // a wake is outstanding: drain() has not emptied the queue since
};

}  // namespace gui::app
