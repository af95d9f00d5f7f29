/*
 * Translates between the pool's line-based JSON protocol and the miner's own types, and keeps the
 * small records a session needs between messages. Incoming bytes pass through `next_line` and
 * `parse_line`, after which the parsing functions check each field and return nothing on a
 * malformed one. Outgoing messages share one `request` builder that ends them with a line feed.
 * The classes at the end track unanswered requests, hash-rate reports and repeated rejections;
 * they take the time as an argument and read no clock.
 */
#include "stratum/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "consensus/consensus.hpp"
#include "ipc/ipc.hpp"
#include "text/hex.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace stratum {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  ipc::append_string(out, text);
  return out;
}

// `params` must already be JSON, its elements separated by commas, since it is copied in without
// escaping; callers put their text through `json_string` first. The line feed ends the message for
// the receiver.
std::string request(std::uint64_t id, std::string_view method, std::string_view params) {
  std::string out;
  out.reserve(32 + method.size() + params.size());
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  out += json_string(method);
  out += ",\"params\":[";
  out += params;
  out += "]}\n";
  return out;
}

std::string to_chars_text(double value, std::chars_format format) {
  char buf[400];  // the longest fixed form of a double is about 330 characters
  const auto r = std::to_chars(buf, buf + sizeof buf, value, format);
  return r.ec == std::errc{} ? std::string(buf, r.ptr) : std::string("null");
}

std::optional<std::vector<std::uint8_t>> hex_text(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return text::decode_hex(value.get_ref<const std::string&>());
}

std::optional<std::uint32_t> hex_u32(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return text::parse_hex_u32(value.get_ref<const std::string&>());
}

// Instants may come from a clock that went backwards; such an age counts as zero.
Clock::duration age(Instant now, Instant then) {
  return now > then ? now - then : Clock::duration::zero();
}

}  // namespace

// Returns a line, an empty optional when the read timed out, or an error text. On a timeout the
// partial line stays in `pending`, so the caller can simply call again with the same buffer. In
// `pending`, `start_` is where the unreturned line begins and `scan_` is where the search for a
// line feed resumes.
std::expected<std::optional<std::string>, std::string> next_line(ByteSource& source,
                                                                 LineBuffer& pending) {
  std::string& data = pending.data_;
  for (;;) {
    // Starting at `scan_` avoids searching the same bytes twice: if "ab" was searched and "c\n"
    // then arrives, the search begins at index 2.
    const auto lf = data.find('\n', pending.scan_);
    pending.scanned_ += (lf == std::string::npos ? data.size() : lf + 1) - pending.scan_;
    if (lf != std::string::npos) {
      std::string_view line(data.data() + pending.start_, lf - pending.start_);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      // Makes its own copy before the buffer is cleared below, because `line` only points into
      // that buffer.
      std::string line_text = text::valid_utf8(line);
      pending.start_ = pending.scan_ = lf + 1;
      if (pending.start_ == data.size()) {
        data.clear();
        pending.start_ = pending.scan_ = 0;
      }
      return line_text;
    }
    pending.scan_ = data.size();
    const std::size_t waiting = data.size() - pending.start_;
    // Only the unfinished line counts here, not finished lines still lying in front of it. The
    // test comes before the next read, so the buffer can pass the limit by at most one chunk.
    if (waiting > MAX_PENDING_BYTES) {
      return std::unexpected(std::string("the pool sent a line longer than we accept"));
    }
    // Finished bytes are removed only once they are at least as many as the bytes left to move, so
    // the total moved stays within the total removed. With `start_` at 5000 and 3000 waiting, 3000
    // bytes move and `scan_` goes from 8000 to 3000.
    if (pending.start_ > 0 && pending.start_ >= waiting) {
      data.erase(0, pending.start_);
      pending.moved_ += waiting;
      pending.scan_ -= pending.start_;
      pending.start_ = 0;
    }
    char buf[READ_CHUNK];
    const auto got = source.receive(buf);
    if (!got) {
      if (got.error().timed_out) {
        return std::optional<std::string>{};
      }
      return std::unexpected(got.error().text);
    }
    if (*got == 0) {
      // An unfinished line still waiting at this point is not returned.
      return std::unexpected(std::string("pool closed the connection"));
    }
    data.append(buf, *got);
  }
}

std::optional<Json> parse_line(std::string_view line) {
  auto value = text::read_json(line, {.max_depth = MAX_JSON_DEPTH});
  if (!value) {
    return std::nullopt;
  }
  return std::move(*value);
}

std::string json_text(const Json* value) {
  if (value == nullptr) {
    return "null";
  }
  // The `replace` handler substitutes invalid UTF-8, where the default handler would throw.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The result points into `object` and is valid only while that lives unchanged. A value that is
// not an object and a missing key both give null; a key holding JSON null gives a pointer to that
// null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> integer_id(const Json* id) {
  if (id == nullptr) {
    return std::nullopt;
  }
  if (id->is_number_unsigned()) {
    return id->get<std::uint64_t>();
  }
  // A signed integer is accepted when it is not negative. Floating-point numbers fail both tests,
  // so 1.0 is not an id.
  if (id->is_number_integer()) {
    const auto v = id->get<std::int64_t>();
    if (v >= 0) {
      return static_cast<std::uint64_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<double> parse_difficulty(const Json& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double d = value.get<double>();
  if (!std::isfinite(d) || !(d > 0.0)) {
    return std::nullopt;
  }
  return d;
}

std::optional<std::vector<std::uint8_t>> parse_extranonce1(const Json& value) {
  auto bytes = hex_text(value);
  if (!bytes || bytes->size() > 32) {
    return std::nullopt;
  }
  return bytes;
}

// Builds a job from the pool's positional parameters, or returns nothing if one of the first eight
// is malformed; further ones are ignored. Extranonce and difficulty are fixed into the job as
// passed in, so a later change of either does not alter a job already built.
std::optional<shared::MinerJob> parse_notify(const Json& params,
                                             std::span<const std::uint8_t> extranonce1,
                                             std::uint64_t extranonce2_size, double difficulty) {
  if (!params.is_array() || params.size() < 8) {
    return std::nullopt;
  }
  shared::MinerJob job;
  if (!params[0].is_string()) {
    return std::nullopt;
  }
  job.job_id = params[0].get<std::string>();

  const auto prev = hex_text(params[1]);
  if (!prev || prev->size() != 32) {
    return std::nullopt;
  }
  // Reverses the bytes within each group of four but keeps the order of the groups: 01 02 03 04 05
  // 06 07 08 becomes 04 03 02 01 08 07 06 05.
  for (std::size_t g = 0; g < 32; g += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      job.prevhash[g + k] = (*prev)[g + 3 - k];
    }
  }

  auto coinb1 = hex_text(params[2]);
  auto coinb2 = hex_text(params[3]);
  if (!coinb1 || !coinb2) {
    return std::nullopt;
  }
  job.coinb1 = std::move(*coinb1);
  job.coinb2 = std::move(*coinb2);

  if (!params[4].is_array()) {
    return std::nullopt;
  }
  job.merkle_branch.reserve(params[4].size());
  // Nodes keep their byte order, unlike the previous hash above. An empty branch is valid and
  // leaves the list empty.
  for (const Json& node : params[4]) {
    const auto bytes = hex_text(node);  // a non-text node fails
    if (!bytes || bytes->size() != 32) {
      return std::nullopt;
    }
    shared::Node n{};
    std::copy(bytes->begin(), bytes->end(), n.begin());
    job.merkle_branch.push_back(n);
  }

  const auto version = hex_u32(params[5]);
  const auto nbits = hex_u32(params[6]);
  const auto ntime = hex_u32(params[7]);
  if (!version || !nbits || !ntime) {
    return std::nullopt;
  }
  job.version = *version;
  job.nbits = *nbits;
  job.ntime = *ntime;

  // The height is read from `job.coinb1`, and the algorithm further down from `job.version`, so
  // both must come after those fields are filled.
  job.height = consensus::bip34_height(job.coinb1);
  job.share_target = consensus::target_for_difficulty(difficulty);
  job.extranonce2_size = extranonce2_size;
  job.extranonce1.assign(extranonce1.begin(), extranonce1.end());
  job.algo = shared::algo_from_version(job.version);
  return job;
}

bool is_stale(const Json* error) {
  if (error == nullptr || !error->is_array() || error->empty()) {
    return false;
  }
  const auto code = integer_id(&(*error)[0]);
  // Only the integer 21 as first element counts, so an error such as [21, "Job not found", null]
  // is stale. Errors that are not arrays are not stale.
  return code && *code == 21;
}

std::string plain_decimal(double value) {
  if (!std::isfinite(value)) {
    return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  }
  return to_chars_text(value, std::chars_format::fixed);
}

std::string subscribe_message(std::string_view user_agent) {
  return request(SUBSCRIBE_ID, "mining.subscribe", json_string(user_agent));
}

std::string suggest_difficulty_message(double difficulty) {
  return request(SUGGEST_DIFFICULTY_ID, "mining.suggest_difficulty",
                 ipc::format_number(difficulty));
}

std::string authorize_message(std::string_view user, std::string_view password) {
  return request(AUTHORIZE_ID, "mining.authorize", json_string(user) + "," + json_string(password));
}

std::uint64_t rate_to_integer(double rate) {
  if (!(rate > 0.0)) {
    return 0;  // negative, zero or NaN
  }
  const double r = std::round(rate);
  // Values that do not fit, infinity included, are saturated before the cast, which would
  // otherwise be undefined. Smaller ones are rounded, halves upwards: 1234.5 becomes 1235.
  if (r >= 0x1p64) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(r);
}

std::string hashrate_message(double rate, std::string_view user) {
  return request(HASHRATE_ID, "mining.hashrate",
                 std::to_string(rate_to_integer(rate)) + "," + json_string(user));
}

std::string submit_message(std::uint64_t id, std::string_view user,
                           const shared::FoundShare& share) {
  std::string params = json_string(user);
  params += ',';
  params += json_string(share.job_id);
  params += ",\"";
  // Hex digits need no JSON escaping, so these three fields are quoted directly, while the user
  // and the job id go through `json_string`.
  params += text::hex_lower(share.extranonce2);
  params += "\",\"";
  params += text::hex_u32(share.ntime);
  params += "\",\"";
  params += text::hex_u32(share.nonce);
  params += '"';
  return request(id, "mining.submit", params);
}

void Outstanding::sent(std::uint64_t id, Instant now) {
  // Entries are appended in sending order, so the search for expired ones can stop at the first
  // that is young enough. This bounds the list when the pool leaves requests unanswered.
  while (!entries_.empty() && age(now, entries_.front().sent_at) > OUTSTANDING_MAX_AGE) {
    entries_.pop_front();
  }
  entries_.push_back({id, now});
}

// Removes the entry it finds, so a second answer to the same id gives nothing, as does an answer
// to an entry already expired.
std::optional<Clock::duration> Outstanding::answered(std::uint64_t id, Instant now) {
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) {
    return std::nullopt;
  }
  const auto waited = age(now, it->sent_at);
  entries_.erase(it);
  return waited;
}

void SubmitIds::sent(std::uint64_t id) {
  ids_.insert(id);
  while (ids_.size() > capacity_) {
    ids_.erase(ids_.begin());
  }
}

// True once per remembered id. An id already pushed out by the capacity limit is no longer
// recognised.
bool SubmitIds::answered(std::uint64_t id) {
  return ids_.erase(id) == 1;
}

void HashrateReport::arm(Instant now, std::uint64_t hashes) {
  if (disabled_) {
    return;
  }
  span_start_ = now;
  span_hashes_ = hashes;
}

std::optional<double> HashrateReport::due(Instant now, std::uint64_t hashes) {
  if (!span_start_) {
    return std::nullopt;
  }
  const auto elapsed = age(now, *span_start_);
  // The interval is compared in whole seconds, but the rate below divides by the exact elapsed
  // time.
  if (std::chrono::floor<std::chrono::seconds>(elapsed) < HASHRATE_INTERVAL) {
    return std::nullopt;
  }
  const std::uint64_t done = hashes > span_hashes_ ? hashes - span_hashes_ : 0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The next span starts where this one ends, so no hashes are counted twice or left out. A report
  // not yet due leaves the span untouched and it keeps growing.
  span_start_ = now;
  span_hashes_ = hashes;
  return static_cast<double>(done) / seconds;
}

// A refusal is an error that is not null or a result of false; an answer with neither member is
// not one. Returns true for the first refusal only. After it `arm` does nothing and `due` finds no
// span, so reporting stays off.
bool HashrateReport::answer(const Json& answer) {
  const Json* error = member(answer, "error");
  const Json* result = member(answer, "result");
  const bool refused = (error != nullptr && !error->is_null()) ||
                       (result != nullptr && result->is_boolean() && !result->get<bool>());
  if (!refused || disabled_) {
    return false;
  }
  disabled_ = true;
  span_start_.reset();
  return true;
}

// The first rejection for a reason gives a line at once; repeats are only counted until `due`
// reports them.
std::optional<std::string> RejectLog::reject(const std::string& reason, Instant now) {
  for (Entry& e : entries_) {
    if (e.reason == reason) {
      ++e.count;
      return std::nullopt;
    }
  }
  entries_.push_back({reason, now, 0});
  return "[pool] share rejected: " + reason;
}

std::vector<std::string> RejectLog::due(Instant now) {
  std::vector<std::string> lines;
  std::vector<Entry> kept;
  kept.reserve(entries_.size());
  for (Entry& e : entries_) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(age(now, e.window_start));
    if (secs >= REJECT_WINDOW) {
      if (e.count == 0) {
        continue;  // quiet for a whole window: forgotten
      }
      // Shows the real time since the window began, which exceeds the fixed window when `due` is
      // called late. One rejection followed by three more reads "3 more", since the first had its
      // own line.
      lines.push_back("[pool] share rejected: " + e.reason + " - " + std::to_string(e.count) +
                      " more in the last " + std::to_string(secs.count()) + " s");
      e.window_start = now;
      e.count = 0;
    }
    // Moved only after the line above has used `e.reason`. Entries that are kept stay in order,
    // and a forgotten reason is printed at once when it next occurs.
    kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  return lines;
}

}  // namespace stratum
