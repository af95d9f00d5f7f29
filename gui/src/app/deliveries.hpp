#pragma once
// The hand-over of events from the relays' threads to the page. The page takes its events: it
// asks for the next delivery and receives every event queued since, as one JSON array, at most
// one delivery per spacing. The queue holds at most one delivery's worth, so a relay that emits
// faster than the page takes waits in put(), which holds back the reading of the miner's
// output: memory stays bounded, nothing is dropped, and the order is the order of put(). Two
// exceptions, by an event's role: a newer statistics event replaces one still queued (a flood
// of them costs the page one a delivery and never holds the miner back), and the last delivered
// state events of the running miner are kept, so that a page loaded anew receives them first
// and shows the run as it is.
//
// Threads: put() from any thread but the main one (it may wait); pull(), pump(), add() and
// document_ended() on the main thread, where they never wait; close() from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gui::app {

struct DeliveryLimits {
  std::size_t max_events = 1000;          // events in one delivery
  std::size_t max_bytes = 512 * 1024;     // their texts together; one larger event goes alone
  std::chrono::milliseconds spacing{40};  // between two deliveries: at most 25 a second
};

// How the queue treats one event.
struct EventRole {
  // Non-empty: the last delivered event under this key is handed to a page loaded anew.
  std::string keep;
  bool fold = false;   // a newer event under the same key replaces this one while it is queued
  bool reset = false;  // a run begins or ends here: everything kept before is dropped
};

// The roles of the core's events: the miner's "status", "stats", "startup", "pow" and "tables"
// (one per GPU slot 0 to 1023) events are kept, "stats" folded; "startup" (the first event of a
// run) and "miner-stopped" reset.
[[nodiscard]] EventRole role_of(std::string_view event, const nlohmann::json& payload);

// A kept event at most this long; a longer one drops what its key held (no real event comes
// near it, and a page loaded anew must not have to take megabytes first).
inline constexpr std::size_t MAX_KEPT_BYTES = 16 * 1024;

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
  // `event` does not fit beside it (an event that replaces a queued one by its role fits
  // always). False, and nothing queued, once closed.
  bool put(std::string event, const EventRole& role = {});

  // Queues one event's JSON text without waiting, even beyond the limits: for the main thread's
  // own rare lines, which must never wait for the page.
  void add(std::string event);

  // The page asks for its next delivery. `answer` is called once: at once when events are
  // queued and the spacing since the last delivery has passed, else from a later pump(). A pull
  // that comes while an earlier one still waits (a page loaded anew) answers the earlier one
  // with an empty array. `page` is the asking document's mark: once a new document has asked,
  // a pull of an earlier one is answered `null` at once (it must stop asking), so a document
  // on its way out can never take deliveries meant for the page that replaced it. A new
  // document's first delivery begins with the kept events, in the order their keys first came
  // in the run.
  void pull(const std::string& page, Answer answer);

  // The document that asked last is gone (its web process ended): its waiting pull is answered
  // empty at once, so nothing queued goes to it, and its mark is refused from now on.
  void document_ended();

  // Answers the waiting pull when it is due; asks the schedule again when it is early.
  void pump();

  // Releases every waiting put() and refuses later ones; what is queued is still delivered.
  void close();

 private:
  struct Entry {
    std::string text;  // empty: replaced by a newer event of its key
    std::string keep;
    bool reset = false;
  };
  // With the lock held: the delay after which a waiting pull is due, when one waits and events
  // are queued.
  [[nodiscard]] std::optional<Clock::duration> due_in(Clock::time_point now) const;
  void request_pump(std::unique_lock<std::mutex>& lock);
  void push(Entry entry, bool fold);
  void retire(std::string page);
  void note_delivered(const Entry& entry);

  const DeliveryLimits limits_;
  const Schedule schedule_;
  const Now now_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<Entry> queue_;
  std::size_t live_ = 0;                       // entries of queue_ not replaced
  std::size_t bytes_ = 0;                      // their texts together
  std::map<std::string, std::size_t> folded_;  // key -> its queued entry that a newer replaces
  std::vector<std::pair<std::string, std::string>> kept_;  // key, event text; first come first
  bool replay_ = false;                    // the next delivery begins with the kept events
  std::optional<Answer> waiting_;          // the page's pull, not yet answered
  std::optional<Clock::time_point> last_;  // the last delivery
  bool pump_asked_ = false;                // a pump is scheduled and has not run yet
  bool closed_ = false;
  std::string page_;                  // the mark of the document that asked last
  std::deque<std::string> replaced_;  // marks of earlier documents, the newest few
};

}  // namespace gui::app
