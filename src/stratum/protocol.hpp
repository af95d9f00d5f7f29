#pragma once
// The pure half of the Stratum client: line framing, the parsers of what the pool sends, the
// texts of what the miner sends, and the small bookkeeping records of one session
// (`Outstanding`, `SubmitIds`, `HashrateReport`, `RejectLog`). Nothing here touches a socket
// or a clock of its own: the caller hands in the byte source and every "now", so timers are
// tested with made-up instants.
//
// Threads: every object here belongs to the one thread that runs the session; the free
// functions are pure and callable from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "shared/found_share.hpp"
#include "shared/job.hpp"

namespace stratum {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t MAX_PENDING_BYTES = 65536;  // without a line feed
inline constexpr std::size_t READ_CHUNK = 8192;
inline constexpr std::size_t MAX_JSON_DEPTH = 32;  // Stratum lines nest 3 or 4 deep
// The ids of our requests: one fixed id for each kind sent at most once at a time, and the
// submits numbered upwards from FIRST_SUBMIT_ID, so an answer's id says what it answers.
inline constexpr std::uint64_t SUBSCRIBE_ID = 1;
inline constexpr std::uint64_t AUTHORIZE_ID = 2;
inline constexpr std::uint64_t SUGGEST_DIFFICULTY_ID = 3;
inline constexpr std::uint64_t HASHRATE_ID = 4;
inline constexpr std::uint64_t FIRST_SUBMIT_ID = 100;
inline constexpr std::chrono::seconds SILENCE_LIMIT{90};
inline constexpr std::chrono::seconds HASHRATE_INTERVAL{60};
inline constexpr std::chrono::seconds OUTSTANDING_MAX_AGE{120};
inline constexpr std::chrono::seconds REJECT_WINDOW{10};

// Where `next_line` reads from: one receive of at most buffer.size() bytes, 0 when the peer
// closed, timed_out when nothing arrived within the source's wait.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, platform::net::ReceiveError> receive(
      std::span<char> buffer) = 0;
};

// The bytes received from the pool and not yet returned as lines, kept across `next_line`
// calls. Framing stays linear in what the pool sends, however it splits it: a line is taken
// from the front without shifting what follows, the search for a line feed resumes where the
// last one stopped, and the consumed front is dropped only once it is at least as long as
// what remains, so every byte is scanned once and moved at most once.
class LineBuffer {
 public:
  // Received bytes not yet returned as a line.
  [[nodiscard]] std::string_view pending() const { return std::string_view(data_).substr(start_); }
  // The work done so far: bytes looked at for a line feed, and bytes shifted to the front.
  [[nodiscard]] std::uint64_t bytes_scanned() const { return scanned_; }
  [[nodiscard]] std::uint64_t bytes_moved() const { return moved_; }

 private:
  friend std::expected<std::optional<std::string>, std::string> next_line(ByteSource&, LineBuffer&);
  std::string data_;
  std::size_t start_ = 0;  // first byte not yet returned
  std::size_t scan_ = 0;   // no line feed in [start_, scan_)
  std::uint64_t scanned_ = 0;
  std::uint64_t moved_ = 0;
};

// The next line of the pool: a complete line (line feed and one trailing carriage return
// removed, invalid UTF-8 replaced by U+FFFD), nothing when no line is complete yet (the
// source timed out), or the error that ends the session: more than MAX_PENDING_BYTES pending
// without a line feed, the peer closing, or the source's error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> next_line(ByteSource& source,
                                                                               LineBuffer& pending);

// Parses one line as JSON; nothing when it is not JSON or nests deeper than MAX_JSON_DEPTH.
[[nodiscard]] std::optional<Json> parse_line(std::string_view line);

// A received value written back compactly; "null" for a missing value.
[[nodiscard]] std::string json_text(const Json* value);

// The member `key` of an object, or null when absent or `object` is not an object.
[[nodiscard]] const Json* member(const Json& object, std::string_view key);

// The id of a line when it is a non-negative integer JSON number (1.0 is not 1).
[[nodiscard]] std::optional<std::uint64_t> integer_id(const Json* id);

// A number (integer or floating) that is finite and greater than zero.
[[nodiscard]] std::optional<double> parse_difficulty(const Json& value);

// A hexadecimal text decoding to at most 32 bytes (an empty text gives no bytes).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> parse_extranonce1(const Json& value);

// A job from the notify parameters (at least eight are read; the ninth, clean-jobs, is not).
// The job's `session` is left 0 for the caller to stamp.
[[nodiscard]] std::optional<shared::MinerJob> parse_notify(
    const Json& params, std::span<const std::uint8_t> extranonce1, std::uint64_t extranonce2_size,
    double difficulty);

// A non-empty list whose first element is the integer 21.
[[nodiscard]] bool is_stale(const Json* error);

// Plain decimal, shortest form that reads back the same, no fraction when integral.
[[nodiscard]] std::string plain_decimal(double value);

// The request lines, each compact JSON with "id", "method", "params" and a final line feed.
[[nodiscard]] std::string subscribe_message(std::string_view user_agent);
[[nodiscard]] std::string suggest_difficulty_message(double difficulty);
[[nodiscard]] std::string authorize_message(std::string_view user, std::string_view password);
[[nodiscard]] std::string hashrate_message(double rate, std::string_view user);
[[nodiscard]] std::string submit_message(std::uint64_t id, std::string_view user,
                                         const shared::FoundShare& share);

// The hash rate as the unsigned integer a hashrate report carries: rounded half away from
// zero, 0 for negative or NaN, the 64-bit maximum beyond its range.
[[nodiscard]] std::uint64_t rate_to_integer(double rate);

// Requests awaiting an answer, oldest first; used for the pool's round-trip time.
class Outstanding {
 public:
  // Forgets entries older than OUTSTANDING_MAX_AGE from the front, then records (id, now).
  void sent(std::uint64_t id, Instant now);
  // Removes the first entry with `id` and returns how long it waited (zero if the clock went
  // backwards); nothing when no entry has that id.
  [[nodiscard]] std::optional<Clock::duration> answered(std::uint64_t id, Instant now);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    Instant sent_at;
  };
  std::deque<Entry> entries_;
};

// Submit ids still waiting for their answer. Only an answer to one of these changes the share
// counts, so an unknown or repeated id is ignored. Not aged out like `Outstanding`: a slow
// pool's late verdict still counts. Holds at most `capacity` ids, forgetting the oldest.
class SubmitIds {
 public:
  explicit SubmitIds(std::size_t capacity = 65536) : capacity_(capacity) {}
  void sent(std::uint64_t id);
  // True (and forgets the id) when it was waiting.
  [[nodiscard]] bool answered(std::uint64_t id);
  [[nodiscard]] std::size_t size() const { return ids_.size(); }

 private:
  std::size_t capacity_;
  std::set<std::uint64_t> ids_;
};

// The every-minute hash-rate report.
class HashrateReport {
 public:
  // Starts a span at (now, hashes) unless reporting was switched off.
  void arm(Instant now, std::uint64_t hashes);
  // The rate over the span once at least HASHRATE_INTERVAL whole seconds passed; the span
  // then restarts at (now, hashes).
  [[nodiscard]] std::optional<double> due(Instant now, std::uint64_t hashes);
  // True when this answer (an "error" that is not null, or a false "result") newly switched
  // reporting off for the rest of the session.
  [[nodiscard]] bool answer(const Json& answer);
  [[nodiscard]] bool armed() const { return span_start_.has_value(); }
  [[nodiscard]] bool disabled() const { return disabled_; }

 private:
  std::optional<Instant> span_start_;
  std::uint64_t span_hashes_ = 0;
  bool disabled_ = false;
};

// Rate-limited printing of reject reasons: the first reject of a reason prints at once,
// repeats within a window of at least REJECT_WINDOW are summed into one line.
class RejectLog {
 public:
  [[nodiscard]] std::optional<std::string> reject(const std::string& reason, Instant now);
  [[nodiscard]] std::vector<std::string> due(Instant now);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string reason;
    Instant window_start;
    std::uint64_t count;
  };
  std::vector<Entry> entries_;
};

}  // namespace stratum
