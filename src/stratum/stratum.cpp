/*
 * Drives one pool connection as a single-threaded loop in which a turn first sends what is due and
 * then waits for at most one line. Received lines go through handle_line, which parts the pool's
 * own calls (on_method) from answers to our requests (on_answer). A handler that returns a Step
 * can end the session, and its error climbs through turn and run to the caller; the void handlers
 * only record, publish or print. The subscribe answer must arrive before jobs are taken, because
 * parsing a job needs extranonce1_ and extranonce2_size_. Request ids tie answers to sends:
 * outstanding_ serves the round-trip time, submits_ the share counts.
 */
#include "stratum/stratum.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/net.hpp"
#include "shared/counters.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"

namespace stratum {
namespace {

// The pool's socket as a session transport.
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(platform::net::Stream stream) : stream_(std::move(stream)) {}
  std::expected<std::size_t, platform::net::ReceiveError> receive(std::span<char> buffer) override {
    return stream_.receive(buffer);
  }
  std::expected<void, std::string> send_all(std::string_view data) override {
    return stream_.send_all(std::span<const char>(data.data(), data.size()), SEND_LIMIT);
  }

 private:
  platform::net::Stream stream_;
};

// Only the JSON literal true passes; a missing member, 1 or "true" counts as false.
bool is_true(const Json* v) {
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Cuts to whole microseconds but gives at least 1, so 1500 ns and 300 ns both become 1. A negative
// count is raised to 0 before the cast, since it would otherwise wrap to a huge unsigned value.
std::uint64_t whole_micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max<decltype(us)>(us, 0)));
}

}  // namespace

// Construction already begins a new session on the job board. last_line_ calls the member now_,
// which works because now_ is declared, and so initialised, before it; the parameter has been
// moved from by then.
Session::Session(SharedParts shared, shared::ShareReceiver& shares, const SessionConfig& config,
                 std::optional<Instant>& authorized_at, Transport& transport, NowFn now)
    : shared_(shared),
      shares_(shares),
      config_(config),
      authorized_at_(authorized_at),
      transport_(transport),
      now_(std::move(now)),
      number_(shared.board.begin_session()),
      last_line_(now_()) {}

Step Session::send(const std::string& text) {
  return transport_.send_all(text);
}

Step Session::start() {
  if (auto sent = send(subscribe_message(config_.user_agent)); !sent) {
    return sent;
  }
  outstanding_.sent(SUBSCRIBE_ID, now_());
  if (config_.suggest_difficulty) {
    if (auto sent = send(suggest_difficulty_message(*config_.suggest_difficulty)); !sent) {
      return sent;
    }
    outstanding_.sent(SUGGEST_DIFFICULTY_ID, now_());
  }
  if (auto sent = send(authorize_message(config_.user, config_.password)); !sent) {
    return sent;
  }
  outstanding_.sent(AUTHORIZE_ID, now_());
  // Each send may block for up to SEND_LIMIT, so three slow ones could use 30 of the 90 seconds of
  // SILENCE_LIMIT; the count therefore restarts here.
  last_line_ = now_();
  return {};
}

std::string Session::run() {
  if (auto started = start(); !started) {
    return std::move(started).error();
  }
  for (;;) {
    if (auto turned = turn(); !turned) {
      return std::move(turned).error();
    }
  }
}

// Everything to send goes out before the read, the one place where a turn waits for the pool. The
// clock is read again between steps because a send or the read may have taken time.
Step Session::turn() {
  auto& out = shared_.output;
  for (const std::string& line : rejects_.due(now_())) {
    out.error(line);
  }
  if (const auto rate = hashrate_.due(now_(), shared_.counters.hashes_total())) {
    if (auto sent = send(hashrate_message(*rate, config_.user)); !sent) {
      return sent;
    }
  }
  if (auto submitted = submit_queued(now_()); !submitted) {
    return submitted;
  }
  auto line = next_line(transport_, pending_);
  if (!line) {
    return std::unexpected(std::move(line).error());
  }
  const Instant now = now_();
  if (!*line) {
    // Exactly 90 s of silence is still accepted. Bytes without a line feed do not count as word
    // from the pool, because only a complete line moves last_line_.
    if (now - last_line_ > SILENCE_LIMIT) {
      return std::unexpected("no word from the pool in " + std::to_string(SILENCE_LIMIT.count()) +
                             " s - the connection is dead");
    }
    return {};
  }
  // Set before the line is looked at, so even a line that is not JSON proves the connection alive.
  last_line_ = now;
  return handle_line(**line);
}

Step Session::submit_queued(Instant now) {
  auto& out = shared_.output;
  std::size_t foreign = 0;
  while (auto share = shares_.try_recv()) {
    if (share->session != number_) {
      ++foreign;  // found on a job of a connection that is gone
      continue;
    }
    // Announced before the send, so the candidate's hash is on record even if the connection fails
    // while submitting it.
    if (share->is_block) {
      out.line("[miner] * BLOCK CANDIDATE " + share->hash + " *");
      out.event(ipc::Event::Block{share->hash});
    }
    // The first submit gets 100, the next 101, and so on, which keeps them clear of the fixed ids
    // 1 to 4.
    const std::uint64_t id = next_submit_id_++;
    if (auto sent = send(submit_message(id, config_.user, *share)); !sent) {
      return sent;
    }
    // Recorded only after the send succeeded. The two records differ in lifetime: a very late
    // verdict may find its outstanding_ entry aged out and give no round-trip time, yet still
    // count through submits_.
    outstanding_.sent(id, now);
    submits_.sent(id);
  }
  if (foreign > 0) {
    out.line("[pool] dropped " + std::to_string(foreign) +
             " queued share(s) from the previous connection");
  }
  return {};
}

// Lines that are not a JSON object, or have no usable method or id, are skipped without ending the
// session. A null method counts as absent, so such a line is still read as an answer.
Step Session::handle_line(std::string_view line) {
  const auto msg = parse_line(line);
  if (!msg || !msg->is_object()) {
    return {};
  }
  // A method makes the line a request or notification, even when it also carries an id:
  // only lines without one are answers.
  const Json* method = member(*msg, "method");
  if (method != nullptr && !method->is_null()) {
    if (!method->is_string()) {
      return {};
    }
    return on_method(method->get_ref<const std::string&>(), *msg);
  }
  const auto id = integer_id(member(*msg, "id"));
  if (!id) {
    return {};
  }
  return on_answer(*id, *msg, now_());
}

// Timing comes first and covers whichever recorded request the id names. The answer to the
// suggested difficulty (id 3) has no handler, so it changes nothing but the round-trip time.
Step Session::on_answer(std::uint64_t id, const Json& msg, Instant now) {
  if (const auto waited = outstanding_.answered(id, now)) {
    shared_.counters.set_pool_rtt_us(whole_micros(*waited));
  }
  if (id == SUBSCRIBE_ID) {
    return on_subscribe(msg);
  }
  if (id == AUTHORIZE_ID) {
    return on_authorize(msg, now);
  }
  if (id == HASHRATE_ID) {
    on_hashrate(msg);
  } else if (id >= FIRST_SUBMIT_ID) {
    // Only the first answer to a submit we sent counts; unknown and repeated ids do not.
    if (submits_.answered(id)) {
      on_share(msg, now);
    }
  }
  return {};
}

// Reads extranonce1 from index 1 of the result list and the extranonce2 size from index 2. The
// members are assigned only after every check has passed, so a refused answer leaves them as they
// were.
Step Session::on_subscribe(const Json& msg) {
  const Json* result = member(msg, "result");
  if (result == nullptr || result->is_null()) {
    return std::unexpected(std::string("subscribe rejected"));
  }
  const bool list = result->is_array();
  const Json* en1 = list && result->size() >= 2 ? &(*result)[1] : nullptr;
  auto bytes = en1 != nullptr ? parse_extranonce1(*en1) : std::nullopt;
  if (!bytes) {
    return std::unexpected("pool sent an unusable extranonce1: " + json_text(en1));
  }
  // The size stays 4 when the third element is absent or not a non-negative integer, such as the
  // text "8". An integer outside 1 to 16, such as 0 or 17, ends the session instead.
  std::uint64_t size = 4;
  if (list && result->size() >= 3) {
    if (const auto n = integer_id(&(*result)[2])) {
      if (*n < 1 || *n > 16) {
        return std::unexpected("pool asked for an extranonce2 of " + std::to_string(*n) + " bytes");
      }
      size = *n;
    }
  }
  extranonce1_ = std::move(*bytes);
  extranonce2_size_ = size;
  subscribed_ = true;
  return {};
}

Step Session::on_authorize(const Json& msg, Instant now) {
  auto& out = shared_.output;
  if (is_true(member(msg, "result"))) {
    authorized_at_ = now;
    // The span starts at the current hash total, so hashes counted before the authorisation do not
    // enter the first reported rate.
    hashrate_.arm(now, shared_.counters.hashes_total());
    out.line("[pool] authorized");
    out.event(ipc::Event::Status{ipc::PoolState::mining, "authorized - mining"});
    return {};
  }
  const std::string error = json_text(member(msg, "error"));
  out.error("[pool] AUTHORIZATION REJECTED: " + error);
  out.event(ipc::Event::Status{ipc::PoolState::error, "pool rejected the address: " + error});
  // The pool's reason has already been printed, so the caller gets only this short word.
  return std::unexpected(std::string("authorize"));
}

void Session::on_hashrate(const Json& msg) {
  if (hashrate_.answer(msg)) {
    shared_.output.line("[pool] the pool does not take reported hashrate (" +
                        json_text(member(msg, "error")) + ") - not sending it");
  }
}

// Anything but a true result is a reject, even when no error is given; the reason then reads
// "null". The counter and the event cover each reject, while rejects_ limits only the printed
// lines.
void Session::on_share(const Json& msg, Instant now) {
  auto& out = shared_.output;
  if (is_true(member(msg, "result"))) {
    shared_.counters.share_accepted();
    out.event(ipc::Event::Share{.accepted = true, .stale = false});
    return;
  }
  const Json* error = member(msg, "error");
  const bool stale = is_stale(error);
  shared_.counters.share_rejected(stale);
  if (const auto line = rejects_.reject(json_text(error), now)) {
    out.error(*line);
  }
  out.event(ipc::Event::Share{.accepted = false, .stale = stale});
}

Step Session::on_method(std::string_view method, const Json& msg) {
  if (method == "mining.notify") {
    const Json* params = member(msg, "params");
    // A job that comes before the subscribe answer is dropped without a message, as is one with
    // fewer than nine parameters.
    if (params != nullptr && params->is_array() && params->size() >= 9 && subscribed_) {
      on_notify(*params);
    }
  } else if (method == "mining.set_difficulty") {
    on_difficulty(msg);
  } else if (method == "client.reconnect") {
    // Parameters naming another host are not read.
    return std::unexpected(std::string("reconnect requested"));
  }
  return {};
}

// The job takes the difficulty in force now, so a later mining.set_difficulty affects only the
// jobs after it.
void Session::on_notify(const Json& params) {
  auto job = parse_notify(params, extranonce1_, extranonce2_size_, difficulty_);
  if (!job) {
    shared_.output.error("[pool] invalid notify message");
    return;
  }
  // Must precede publish_job: submit_queued compares this number with number_ and would drop
  // shares of an unstamped job as foreign.
  job->session = number_;
  shared_.board.publish_job(std::move(*job));
}

void Session::on_difficulty(const Json& msg) {
  const Json* params = member(msg, "params");
  const Json* value =
      params != nullptr && params->is_array() && !params->empty() ? &(*params)[0] : nullptr;
  const auto d = value != nullptr ? parse_difficulty(*value) : std::nullopt;
  if (d) {
    difficulty_ = *d;
    return;
  }
  // Warns once per session; a valid difficulty in between does not bring the warning back.
  if (!difficulty_warned_) {
    difficulty_warned_ = true;
    shared_.output.error("[pool] ignoring an invalid share difficulty " + json_text(value) +
                         " - keeping " + plain_decimal(difficulty_));
  }
}

std::string session(SharedParts shared, shared::ShareReceiver& shares, const SessionConfig& config,
                    std::optional<Instant>& authorized_at) {
  auto& out = shared.output;
  out.line("[pool] connecting to " + config.pool + " as " + config.user);
  out.event(ipc::Event::Status{ipc::PoolState::connecting, "connecting to " + config.pool});
  auto stream = platform::net::Stream::connect(config.pool);
  if (!stream) {
    return stream.error();
  }
  // Lets short request lines leave at once instead of being held back to be joined with later
  // data.
  if (auto r = stream->set_no_delay(); !r) {
    return r.error();
  }
  // Bounds the read in each turn, so a queued share waits only briefly while the pool is silent.
  if (auto r = stream->set_receive_timeout(RECEIVE_WAIT); !r) {
    return r.error();
  }
  // Declared before the Session, which keeps a reference to it and so must be destroyed first.
  StreamTransport transport(std::move(*stream));
  Session s(shared, shares, config, authorized_at, transport, [] { return Clock::now(); });
  return s.run();
}

}  // namespace stratum
