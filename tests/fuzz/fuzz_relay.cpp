// The miner's output on its way to the page: split into lines, each line made an event, the
// events queued and delivered. The fuzzer's bytes are the output itself, in chunks on either
// stream, with the page's pulls, reloads and a dying web view between them. Checks against a
// small model: each read delivers every line it completed, and only those (what it leaves
// waiting holds no line end and is short of the bound), cut at line ends and at the line bound,
// where a cut never splits a well-formed character (so a valid line keeps every character);
// nothing is lost or added; every delivery is {"ok": [...]} that a strict parser (which refuses
// invalid UTF-8) accepts, holding [name, payload] pairs of the three names; a "miner-log" payload
// is {"text": t} with t a trimmed non-empty text of at most three bytes per byte of its line, of
// which the whole characters that fit in 4 KiB cross to the page, with the count of the rest; a
// "miner-event" came from standard output and holds the line's own value; every event's text is
// within six bytes per byte of its line; and the deliveries are, in order, what the model of
// the queue (newer statistics replace queued ones; a new document first gets the run's kept
// state) says.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.hpp"
#include "app/deliveries.hpp"
#include "core/relay.hpp"
#include "fuzz_check.hpp"
#include "platform/child.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace {

using gui::app::Deliveries;
using gui::app::EventRole;
using Clock = Deliveries::Clock;

constexpr std::size_t TEXT_BOUND = 3;   // bytes of text per byte of a line (U+FFFD for one)
constexpr std::size_t EVENT_BOUND = 6;  // bytes of event text per byte of a line (\u0001)
constexpr std::size_t EVENT_FRAME = 64;

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What the queue must deliver, kept the plain way.
struct Model {
  struct Queued {
    std::string text;
    EventRole role;
  };
  std::vector<Queued> queue;
  std::vector<std::pair<std::string, std::string>> kept;
  bool replay = false;

  void put(std::string text, const EventRole& role) {
    if (role.fold) {
      // The queued event of the same key since the last reset, if any, gives way.
      for (std::size_t i = queue.size(); i-- > 0;) {
        if (queue[i].role.reset) {
          break;
        }
        if (queue[i].role.fold && queue[i].role.keep == role.keep) {
          queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    queue.push_back({std::move(text), role});
  }

  // The delivery due now, as the list of its event texts; nothing when nothing is due.
  std::optional<std::vector<std::string>> deliver() {
    if (queue.empty() && !(replay && !kept.empty())) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    if (replay) {
      for (const auto& k : kept) {
        out.push_back(k.second);
      }
    }
    replay = false;
    for (const Queued& q : queue) {
      out.push_back(q.text);
      if (q.role.reset) {
        kept.clear();
      }
      if (q.role.keep.empty()) {
        continue;
      }
      auto it = std::find_if(kept.begin(), kept.end(),
                             [&](const auto& k) { return k.first == q.role.keep; });
      if (q.text.size() > gui::app::MAX_KEPT_BYTES) {
        if (it != kept.end()) {
          kept.erase(it);
        }
      } else if (it != kept.end()) {
        it->second = q.text;
      } else {
        kept.emplace_back(q.role.keep, q.text);
      }
    }
    queue.clear();
    return out;
  }
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size_ - pos_);
    const std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Relay {
  explicit Relay(std::size_t max_line)
      : max_line(max_line),
        splitters{platform::LineSplitter(max_line), platform::LineSplitter(max_line)},
        deliveries(
            {.max_events = 1 << 20, .max_bytes = std::size_t{1} << 30, .spacing = SPACING},
            [](Clock::duration) {}, [this] { return now; }) {}

  static constexpr std::chrono::milliseconds SPACING{40};

  // One line of a stream, through the relay's own steps, onto the queue and into the model.
  void line(bool from_stdout, const std::string& bytes) {
    FUZZ_CHECK(bytes.size() <= max_line);
    FUZZ_CHECK(bytes.find('\n') == std::string::npos || bytes.find('\n') == bytes.size() - 1);
    const std::string decoded = text::valid_utf8(bytes);
    const auto event = gui::event_for_line(from_stdout, bytes);
    if (!event) {
      FUZZ_CHECK(std::none_of(decoded.begin(), decoded.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && !ascii_space(c);
      }));
      return;
    }
    if (event->name == "miner-event") {
      FUZZ_CHECK(from_stdout);
      auto value = nlohmann::json::parse(text::trim_white_space(decoded), nullptr, false);
      FUZZ_CHECK(!value.is_discarded() && value == event->payload);
    } else {
      FUZZ_CHECK(event->name == "miner-log");
      FUZZ_CHECK(event->payload.is_object() && event->payload.size() == 1);
      const auto& text = event->payload.at("text");
      FUZZ_CHECK(text.is_string());
      const auto& t = text.get_ref<const std::string&>();
      FUZZ_CHECK(!t.empty() && !ascii_space(t.front()) && !ascii_space(t.back()));
      FUZZ_CHECK(t.size() <= TEXT_BOUND * bytes.size());
      FUZZ_CHECK(decoded.find(t) != std::string::npos);
    }
    std::string text = gui::app::event_text(event->name, event->payload);
    FUZZ_CHECK(text.size() <= EVENT_BOUND * bytes.size() + EVENT_FRAME);
    if (event->name == "miner-log") {
      // What crosses to the page: at most MAX_LOG_TEXT bytes of the text, whole characters,
      // and the count of the rest.
      FUZZ_CHECK(text.size() <= EVENT_BOUND * gui::app::MAX_LOG_TEXT + EVENT_FRAME);
      const auto sent = nlohmann::json::parse(text, nullptr, false);
      FUZZ_CHECK(!sent.is_discarded() && sent.is_array() && sent.size() == 2);
      const auto& full = event->payload.at("text").get_ref<const std::string&>();
      const auto& head = sent[1].at("text").get_ref<const std::string&>();
      FUZZ_CHECK(head.size() <= gui::app::MAX_LOG_TEXT && full.starts_with(head));
      if (head.size() == full.size()) {
        FUZZ_CHECK(sent[1].size() == 1);
      } else {
        FUZZ_CHECK(sent[1].size() == 2 && sent[1].at("cut") == full.size() - head.size());
        // Cut before the first character that does not fit, not earlier.
        FUZZ_CHECK(head.size() + text::utf8_step(full, head.size()).length >
                   gui::app::MAX_LOG_TEXT);
      }
    }
    const EventRole role = gui::app::role_of(event->name, event->payload);
    model.put(text, role);
    FUZZ_CHECK(deliveries.put(std::move(text), role));
  }

  // One piece a read delivered, which begins at `at` of the stream's bytes read so far: the
  // next bytes, up to and including a line end (a line feed; a carriage return, with the line
  // feed right after it); or, when no line end comes within the bound, a piece cut at most
  // three bytes short of it (so as not to split a character), without a line end.
  void check_piece(const std::string& piece, std::string_view read, std::size_t at) const {
    FUZZ_CHECK(!piece.empty() && piece.size() <= max_line);
    FUZZ_CHECK(read.substr(at, piece.size()) == piece);
    const std::size_t end = read.find_first_of("\r\n", at);
    if (end != std::string_view::npos) {
      const bool pair = read[end] == '\r' && end + 1 < read.size() && read[end + 1] == '\n';
      const std::size_t line = end + (pair ? 2 : 1) - at;
      if (line <= max_line) {
        FUZZ_CHECK(piece.size() == line);  // the whole line, its end included
        return;
      }
    }
    // Cut: the bound was reached without a line end within it. Only a carriage return in the
    // bound's last byte, whose line feed falls beyond it, may end the piece.
    FUZZ_CHECK(read.size() - at >= max_line);
    FUZZ_CHECK(piece.size() + 3 >= max_line);
    FUZZ_CHECK(end == std::string_view::npos || end >= at + piece.size() - 1);
  }

  void feed(bool from_stdout, std::string_view chunk) {
    std::string& read = from_stdout ? out_bytes : err_bytes;
    std::string& delivered = from_stdout ? out_lines : err_lines;
    read.append(chunk);
    std::vector<std::string> lines;
    splitters[from_stdout ? 0 : 1].feed(chunk, lines);
    for (std::string& l : lines) {
      check_piece(l, read, delivered.size());
      delivered.append(l);
      if (!l.ends_with('\n') && !l.ends_with('\r')) {
        (from_stdout ? out_cuts : err_cuts).push_back(delivered.size());
      }
      line(from_stdout, l);
    }
    // What this read leaves waiting holds no line end and is short of the bound: anything
    // else was due now, not at some later read.
    const std::string_view waiting = std::string_view(read).substr(delivered.size());
    FUZZ_CHECK(waiting.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(waiting.size() < max_line);
  }

  void finish() {
    for (const bool from_stdout : {true, false}) {
      if (auto last = splitters[from_stdout ? 0 : 1].finish()) {
        (from_stdout ? out_lines : err_lines).append(*last);
        line(from_stdout, *last);
      }
    }
    FUZZ_CHECK(out_lines == out_bytes);
    FUZZ_CHECK(err_lines == err_bytes);
    check_cuts(out_bytes, out_cuts);
    check_cuts(err_bytes, err_cuts);
  }

  // No cut of a long line falls inside a well-formed character of the stream (its bytes as a
  // whole, also those read after the cut): the pieces of valid text are valid text, so no
  // character of it reaches the page as U+FFFD.
  static void check_cuts(std::string_view stream, const std::vector<std::size_t>& cuts) {
    for (const std::size_t cut : cuts) {
      for (std::size_t at = cut >= 3 ? cut - 3 : 0; at < cut; ++at) {
        const text::Utf8Step step = text::utf8_step(stream, at);
        FUZZ_CHECK(!step.valid || at + step.length <= cut);
      }
    }
  }

  // The page asks; what it gets must be the model's delivery, in the documented frame.
  void pull(const std::string& page) {
    now += SPACING;
    std::optional<std::string> got;
    deliveries.pull(page, [&](std::string d) { got = std::move(d); });
    const auto expected = model.deliver();
    if (!expected) {
      FUZZ_CHECK(!got);
      deliveries.document_ended();  // releases the waiting pull before the next one
      FUZZ_CHECK(got == "[]");
      ended = true;
      return;
    }
    FUZZ_CHECK(got);
    const std::string reply = gui::app::delivery_reply(*got);
    const auto frame = nlohmann::json::parse(reply, nullptr, false);
    FUZZ_CHECK(!frame.is_discarded() && frame.is_object() && frame.size() == 1);
    const auto& events = frame.at("ok");
    FUZZ_CHECK(events.is_array() && events.size() == expected->size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      FUZZ_CHECK(e.is_array() && e.size() == 2 && e[0].is_string());
      const auto& name = e[0].get_ref<const std::string&>();
      FUZZ_CHECK(name == "miner-event" || name == "miner-log" || name == "miner-stopped");
      FUZZ_CHECK(e.dump() == (*expected)[i]);
    }
  }

  std::size_t max_line;
  platform::LineSplitter splitters[2];
  Clock::time_point now{std::chrono::hours(1)};
  Deliveries deliveries;
  Model model;
  std::string out_bytes, err_bytes, out_lines, err_lines;
  std::vector<std::size_t> out_cuts, err_cuts;  // where a piece ended without a line end
  bool ended = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // Mostly short lines, to reach the cut at the line bound often; some long enough for a log
  // text over what the page receives of one.
  const std::uint8_t bound = in.byte();
  Relay relay(bound < 192 ? 8 + bound % 128 : 2048 + (bound - 192) * std::size_t{64});
  int page = 0;
  const auto mark = [&] { return "page-" + std::to_string(page); };
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const std::string_view chunk = in.bytes(in.byte());
    relay.feed((op & 1) != 0, chunk);
    if ((op & 2) != 0) {
      relay.pull(mark());
      if (relay.ended) {  // the pull found nothing and its document was let go
        relay.ended = false;
        ++page;
        relay.model.replay = true;
      }
    }
    if ((op & 4) != 0) {
      ++page;  // a page loaded anew
      relay.model.replay = true;
    }
    if ((op & 8) != 0) {
      // The end of the run, as the relay reports it.
      const nlohmann::json stopped = gui::stopped_payload(op >> 4, std::nullopt);
      std::string text = gui::app::event_text("miner-stopped", stopped);
      const EventRole role = gui::app::role_of("miner-stopped", stopped);
      relay.model.put(text, role);
      FUZZ_CHECK(relay.deliveries.put(std::move(text), role));
    }
  }
  relay.finish();
  relay.pull(mark());
  return 0;
}
