// Pool bytes, split into reads as the fuzzer chooses, through the line framing and the session's
// line handling. Checks: framing returns exactly the lines a plain split gives (carriage return
// dropped, invalid UTF-8 replaced); every request the session sends is one line of strict JSON;
// every event it emits is one line of strict JSON; every text line is valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_output.hpp"
#include "shared/counters.hpp"
#include "shared/job_board.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "stratum/protocol.hpp"
#include "stratum/stratum.hpp"
#include "text/utf8.hpp"

namespace {

// Hands out the pool's bytes in reads of a fixed size, then times out.
class ChunkedPool final : public stratum::Transport {
 public:
  ChunkedPool(std::string_view bytes, std::size_t read_size) {
    for (std::size_t i = 0; i < bytes.size(); i += read_size) {
      chunks_.emplace_back(bytes.substr(i, read_size));
    }
  }
  std::expected<std::size_t, platform::net::ReceiveError> receive(std::span<char> buf) override {
    if (chunks_.empty()) {
      return std::unexpected(platform::net::ReceiveError{true, {}});
    }
    std::string& c = chunks_.front();
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) {
      chunks_.pop_front();
    }
    return n;
  }
  std::expected<void, std::string> send_all(std::string_view data) override {
    sent += data;
    return {};
  }
  std::string sent;

 private:
  std::deque<std::string> chunks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t read_size = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // What the framing must return: the complete lines of a plain split.
  std::vector<std::string> want;
  std::size_t tail_start = 0;
  for (std::size_t lf; (lf = bytes.find('\n', tail_start)) != std::string_view::npos;) {
    std::string_view line = bytes.substr(tail_start, lf - tail_start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    want.push_back(text::valid_utf8(line));
    tail_start = lf + 1;
  }

  auto [sender, receiver] = shared::make_share_queue(16);
  shared::SharedConfig cfg;
  cfg.mining_threads = 1;
  cfg.cpu_can_mine = [](shared::Algo) { return std::expected<void, std::string>{}; };
  shared::Shared state(std::move(sender), cfg, std::make_shared<CheckingOutput>());
  stratum::SessionConfig config;
  config.pool = "pool.example:3111";
  config.user = "kyvADDR.rig";
  config.user_agent = std::string("kyv-miner/") + KYV_VERSION;
  config.password = "x";
  std::optional<stratum::Instant> authorized_at;
  ChunkedPool pool(bytes, read_size);
  stratum::Instant now{};
  stratum::Session session({state.board(), state.counters(), state.output()}, receiver, config,
                           authorized_at, pool, [&now] { return now; });
  FUZZ_CHECK(session.start().has_value());

  stratum::LineBuffer buffer;
  std::size_t got = 0;
  bool session_over = false;
  for (;;) {
    const auto line = stratum::next_line(pool, buffer);
    if (!line) {
      // Only an overlong line ends framing here; the source never closes or fails.
      FUZZ_CHECK(line.error() == "the pool sent a line longer than we accept");
      FUZZ_CHECK(got == want.size() || bytes.size() > stratum::MAX_PENDING_BYTES);
      break;
    }
    if (!*line) {
      FUZZ_CHECK(got == want.size());
      FUZZ_CHECK(buffer.pending() == bytes.substr(tail_start));
      break;
    }
    FUZZ_CHECK(got < want.size() && **line == want[got]);
    ++got;
    if (!session_over) {
      now += std::chrono::seconds(7);
      session_over = !session.handle_line(**line).has_value();
    }
  }
  FUZZ_CHECK(buffer.bytes_scanned() <= bytes.size());
  FUZZ_CHECK(buffer.bytes_moved() <= bytes.size());

  // Every request: one line of strict JSON, an object with an id, a method and parameters.
  FUZZ_CHECK(pool.sent.empty() || pool.sent.back() == '\n');
  std::size_t start = 0;
  for (std::size_t lf; (lf = pool.sent.find('\n', start)) != std::string::npos; start = lf + 1) {
    const std::string request = pool.sent.substr(start, lf - start);
    const auto json = check_json_line(request);
    FUZZ_CHECK(json.is_object() && json.contains("id") && json.contains("method") &&
               json.contains("params"));
  }
  return 0;
}
