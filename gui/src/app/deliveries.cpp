#include "app/deliveries.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace gui::app {

namespace {

constexpr std::int64_t MAX_GPU_SLOT = 1023;  // the page's own limit

}  // namespace

EventRole role_of(std::string_view event, const nlohmann::json& payload) {
  const auto role = [](std::string keep, bool fold, bool reset) {
    EventRole r;
    r.keep = std::move(keep);
    r.fold = fold;
    r.reset = reset;
    return r;
  };
  if (event == "miner-stopped") {
    return role({}, false, true);
  }
  if (event != "miner-event" || !payload.is_object()) {
    return {};
  }
  const auto type = payload.find("type");
  if (type == payload.end() || !type->is_string()) {
    return {};
  }
  const auto& name = type->get_ref<const std::string&>();
  if (name == "stats") {
    return role(name, true, false);
  }
  if (name == "status" || name == "pow") {
    return role(name, false, false);
  }
  if (name == "startup") {
    return role(name, false, true);
  }
  if (name == "tables") {
    const auto gpu = payload.find("gpu");
    if (gpu != payload.end() && gpu->is_number_integer()) {
      const auto slot = gpu->get<std::int64_t>();
      if (slot >= 0 && slot <= MAX_GPU_SLOT) {
        return role("tables " + std::to_string(slot), false, false);
      }
    }
  }
  return {};
}

Deliveries::Deliveries(DeliveryLimits limits, Schedule schedule, Now now)
    : limits_(limits), schedule_(std::move(schedule)), now_(std::move(now)) {}

void Deliveries::push(Entry entry, bool fold) {
  if (entry.reset) {
    folded_.clear();  // a run's last statistics are not replaced by the next run's
  }
  if (fold) {
    const auto [it, fresh] = folded_.try_emplace(entry.keep, queue_.size());
    if (!fresh) {
      Entry& older = queue_[it->second];
      bytes_ -= older.text.size();
      older.text.clear();
      older.text.shrink_to_fit();
      --live_;
      it->second = queue_.size();
    }
  }
  bytes_ += entry.text.size();
  ++live_;
  queue_.push_back(std::move(entry));
}

bool Deliveries::put(std::string event, const EventRole& role) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] {
    return closed_ || live_ == 0 || (role.fold && folded_.contains(role.keep)) ||
           (live_ < limits_.max_events && bytes_ + event.size() <= limits_.max_bytes);
  });
  if (closed_) {
    return false;
  }
  push({std::move(event), role.keep, role.reset}, role.fold);
  request_pump(lock);
  return true;
}

void Deliveries::add(std::string event) {
  std::unique_lock lock(mutex_);
  push({std::move(event), {}, false}, false);
  request_pump(lock);
}

std::optional<Deliveries::Clock::duration> Deliveries::due_in(Clock::time_point now) const {
  if (!waiting_ || (live_ == 0 && !(replay_ && !kept_.empty()))) {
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

void Deliveries::retire(std::string page) {
  if (page.empty()) {
    return;
  }
  replaced_.push_back(std::move(page));
  if (replaced_.size() > 16) {
    replaced_.pop_front();
  }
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
      retire(std::exchange(page_, page));
      replay_ = true;
    }
    replaced = std::exchange(waiting_, std::move(answer));
  }
  if (replaced) {
    (*replaced)("[]");
  }
  pump();
}

void Deliveries::document_ended() {
  std::optional<Answer> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::exchange(waiting_, std::nullopt);
    retire(std::exchange(page_, std::string()));
  }
  if (gone) {
    (*gone)("[]");  // to a document that no longer reads it; releases the reply
  }
}

void Deliveries::note_delivered(const Entry& entry) {
  if (entry.reset) {
    kept_.clear();
  }
  if (entry.keep.empty()) {
    return;
  }
  const auto it = std::find_if(kept_.begin(), kept_.end(),
                               [&](const auto& kept) { return kept.first == entry.keep; });
  if (entry.text.size() > MAX_KEPT_BYTES) {
    if (it != kept_.end()) {
      kept_.erase(it);
    }
  } else if (it != kept_.end()) {
    it->second = entry.text;
  } else {
    kept_.emplace_back(entry.keep, entry.text);
  }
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
  const auto append = [&delivery](const std::string& event) {
    if (delivery.size() > 1) {
      delivery += ',';
    }
    delivery += event;
  };
  if (std::exchange(replay_, false)) {
    for (const auto& kept : kept_) {
      append(kept.second);
    }
  }
  for (const Entry& entry : queue_) {
    if (!entry.text.empty()) {
      append(entry.text);
      note_delivered(entry);
    }
  }
  delivery += ']';
  queue_.clear();
  folded_.clear();
  live_ = 0;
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
