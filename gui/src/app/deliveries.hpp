#pragma once
// The hand-over of events from the relays' threads to the page. The page takes its events: it
// asks for the next delivery and receives every event queued since, as one JSON array, at most
// one delivery per spacing. The queue holds at most one delivery's worth, so a relay that emits
// faster than the page takes waits in put(), which holds back the reading of the miner's
// output: memory stays bounded, nothing is dropped, and the order is the order of put().
//
// Threads: put() from any thread but the main one (it may wait); pull(), pump() and add() on
// the main thread, where they never wait; close() from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace gui::app {

struct DeliveryLimits {
  std::size_t max_events = 1000;          // events in one delivery
  std::size_t max_bytes = 512 * 1024;     // their texts together; one larger event goes alone
  std::chrono::milliseconds spacing{40};  // between two deliveries: at most 25 a second
};

class Deliveries {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes one delivery: a JSON array of the queued event texts, in order.
  using Answer = std::function<void(std::string delivery)>;
  // Called from any thread; must make the main thread call pump() once `delay` has passed.
  using Schedule = std::function<void(Clock::duration delay)>;
  using Now = std::function<Clock::time_point()>;

  Deliveries(DeliveryLimits limits, Schedule schedule, Now now = &Clock::now);
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Queues one event's JSON text; waits while the queue already holds a delivery's worth and
  // `event` does not fit beside it. False, and nothing queued, once closed.
  bool put(std::string event);

  // Queues one event's JSON text without waiting, even beyond the limits: for the main thread's
  // own rare lines, which must never wait for the page.
  void add(std::string event);

  // The page asks for its next delivery. `answer` is called once: at once when events are
  // queued and the spacing since the last delivery has passed, else from a later pump(). A pull
  // that comes while an earlier one still waits (a page loaded anew) answers the earlier one
  // with an empty array. `page` is the asking document's mark: once a new document has asked,
  // a pull of an earlier one is answered `null` at once (it must stop asking), so a document
  // on its way out can never take deliveries meant for the page that replaced it.
  void pull(const std::string& page, Answer answer);

  // Answers the waiting pull when it is due; asks the schedule again when it is early.
  void pump();

  // Releases every waiting put() and refuses later ones; what is queued is still delivered.
  void close();

 private:
  // With the lock held: the delay after which a waiting pull is due, when one waits and events
  // are queued.
  [[nodiscard]] std::optional<Clock::duration> due_in(Clock::time_point now) const;
  void request_pump(std::unique_lock<std::mutex>& lock);

  const DeliveryLimits limits_;
  const Schedule schedule_;
  const Now now_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  std::optional<Answer> waiting_;          // the page's pull, not yet answered
  std::optional<Clock::time_point> last_;  // the last delivery
  bool pump_asked_ = false;                // a pump is scheduled and has not run yet
  bool closed_ = false;
  std::string page_;                  // the mark of the document that asked last
  std::deque<std::string> replaced_;  // marks of earlier documents, the newest few
};

}  // namespace gui::app
