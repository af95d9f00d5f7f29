#pragma once
// The Stratum pool client: `stratum::session` runs one pool connection from connect to its end
// (it always ends with an error, which the reconnect loop prints before it tries again).
//
// A session subscribes, optionally suggests a share difficulty, authorises, then turns its
// loop: reject summaries, the every-minute hash-rate report, the queued shares, and one line
// of the pool (answers, jobs, difficulty changes, reconnect requests). Jobs are stamped with the
// session's number (`JobBoard::begin_session`) and shares found on another session's jobs are
// dropped, so nothing found for a lost connection reaches the next one.
//
// Threads: a session runs on one thread (the main thread); it is the only receiver of the share
// queue while it runs. Everything it owns (socket, buffers, bookkeeping) is private to it; it
// touches the shared state only through the job board (publish_job, begin_session) and the
// counters.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/share_queue.hpp"
#include "stratum/protocol.hpp"
#include "stratum/session_config.hpp"

namespace shared {
class Counters;
class JobBoard;
class Output;
}  // namespace shared

namespace stratum {

// The longest a request may take to leave: a pool that stops reading ends the session.
inline constexpr std::chrono::milliseconds SEND_LIMIT{10000};
// One turn's wait for the pool while it is silent.
inline constexpr std::chrono::milliseconds RECEIVE_WAIT{10};

// A connected byte stream to the pool.
class Transport : public ByteSource {
 public:
  // Writes every byte of `data` or fails with the error that ends the session.
  virtual std::expected<void, std::string> send_all(std::string_view data) = 0;
};

// The parts of the shared state a session uses.
struct SharedParts {
  shared::JobBoard& board;
  shared::Counters& counters;
  shared::Output& output;
};

// The session's clock; tests hand in a made-up one.
using NowFn = std::function<Instant()>;

// What a step of the session gives: nothing while the session goes on, or the error that
// ends it.
using Step = std::expected<void, std::string>;

// One pool session over a connected transport. Owns nothing it is given: `shared`, `shares`,
// `config`, `authorized_at` and `transport` must outlive it.
class Session {
 public:
  Session(SharedParts shared, shared::ShareReceiver& shares, const SessionConfig& config,
          std::optional<Instant>& authorized_at, Transport& transport, NowFn now);

  // Sends subscribe, the suggestion (when configured) and authorise, without waiting for
  // answers; the error of a failed send ends the session.
  [[nodiscard]] Step start();
  // One turn of the loop; an error ends the session.
  [[nodiscard]] Step turn();
  // Handles one received line (already framed); an error ends the session.
  [[nodiscard]] Step handle_line(std::string_view line);
  // start(), then turns until one fails; returns that error.
  [[nodiscard]] std::string run();

  // What the session has learnt so far.
  [[nodiscard]] std::uint64_t number() const { return number_; }
  [[nodiscard]] bool subscribed() const { return subscribed_; }
  [[nodiscard]] const std::vector<std::uint8_t>& extranonce1() const { return extranonce1_; }
  [[nodiscard]] std::uint64_t extranonce2_size() const { return extranonce2_size_; }
  [[nodiscard]] double difficulty() const { return difficulty_; }
  [[nodiscard]] std::uint64_t next_submit_id() const { return next_submit_id_; }

 private:
  [[nodiscard]] Step send(const std::string& text);
  [[nodiscard]] Step submit_queued(Instant now);
  [[nodiscard]] Step on_answer(std::uint64_t id, const Json& msg, Instant now);
  [[nodiscard]] Step on_subscribe(const Json& msg);
  [[nodiscard]] Step on_authorize(const Json& msg, Instant now);
  void on_hashrate(const Json& msg);
  void on_share(const Json& msg, Instant now);
  [[nodiscard]] Step on_method(std::string_view method, const Json& msg);
  void on_notify(const Json& params);
  void on_difficulty(const Json& msg);

  SharedParts shared_;
  shared::ShareReceiver& shares_;
  const SessionConfig& config_;
  std::optional<Instant>& authorized_at_;
  Transport& transport_;
  NowFn now_;
  std::uint64_t number_;
  Instant last_line_;  // set again once the first requests are out

  std::vector<std::uint8_t> extranonce1_;
  std::uint64_t extranonce2_size_ = 4;
  bool subscribed_ = false;
  double difficulty_ = 1.0;
  bool difficulty_warned_ = false;
  std::uint64_t next_submit_id_ = FIRST_SUBMIT_ID;
  LineBuffer pending_;
  Outstanding outstanding_;
  SubmitIds submits_;
  HashrateReport hashrate_;
  RejectLog rejects_;
};

// Connects to `config.pool` and runs one session to its end; returns the error that ended it.
// `authorized_at` is set to the current time whenever the pool accepts the authorisation.
[[nodiscard]] std::string session(SharedParts shared, shared::ShareReceiver& shares,
                                  const SessionConfig& config,
                                  std::optional<Instant>& authorized_at);

}  // namespace stratum
