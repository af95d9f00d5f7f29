// Event lines with texts and numbers from the fuzzer's bytes. Checks: each event is one line a
// strict JSON parser accepts, an object whose "type" names the event; its texts read back as
// the lossy UTF-8 decoding of the bytes given (what the pool client applies to what it reads);
// its numbers read back as the same doubles, and as null where they are not finite.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "ipc/ipc.hpp"
#include "text/utf8.hpp"

namespace {

// Takes texts and numbers off the front of the fuzzer's bytes.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::string text() {
    const std::size_t n = pos_ < size_ ? data_[pos_++] % 48 : 0;
    const std::size_t take = std::min(n, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), take);
    pos_ += take;
    return out;
  }
  double number() {
    std::uint64_t bits = 0;
    const std::size_t take = std::min<std::size_t>(8, size_ - pos_);
    std::memcpy(&bits, data_ + pos_, take);
    pos_ += take;
    return std::bit_cast<double>(bits);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void check_text(const nlohmann::json& value, const std::string& given) {
  FUZZ_CHECK(value.is_string());
  FUZZ_CHECK(value.get<std::string>() == text::valid_utf8(given));
}

void check_number(const nlohmann::json& value, double given) {
  if (!std::isfinite(given)) {
    FUZZ_CHECK(value.is_null());
    return;
  }
  FUZZ_CHECK(value.is_number());
  FUZZ_CHECK(value.get<double>() == given);
}

nlohmann::json line_of(const ipc::Event& event) {
  const auto json = check_json_line(ipc::format_event(event));
  FUZZ_CHECK(json.is_object() && json.value("type", "") == ipc::type_name(event));
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);

  const ipc::Event::Log log{in.text()};
  check_text(line_of(log)["message"], log.message);

  const ipc::Event::Status status{ipc::PoolState::connecting, in.text()};
  check_text(line_of(status)["message"], status.message);

  const ipc::Event::Block block{in.text()};
  check_text(line_of(block)["hash"], block.hash);

  ipc::Event::Startup startup;
  startup.version = in.text();
  startup.backend = in.text();
  startup.gpus = {in.text(), in.text()};
  const auto start_line = line_of(startup);
  check_text(start_line["version"], startup.version);
  check_text(start_line["backend"], startup.backend);
  FUZZ_CHECK(start_line["gpus"].size() == 2);
  check_text(start_line["gpus"][0], startup.gpus[0]);
  check_text(start_line["gpus"][1], startup.gpus[1]);

  const ipc::Event::Pow pow{in.text(), in.text()};
  const auto pow_line = line_of(pow);
  check_text(pow_line["algo"], pow.algo);
  check_text(pow_line["devices"], pow.devices);

  ipc::Event::Stats stats;
  stats.hashrate = in.number();
  stats.best_share = in.number();
  stats.network_difficulty = in.number();
  stats.pool_rtt_ms = in.number();
  stats.gpu_power_w = in.number();
  const auto stats_line = line_of(stats);
  check_number(stats_line["hashrate"], stats.hashrate);
  check_number(stats_line["best_share"], stats.best_share);
  check_number(stats_line["network_difficulty"], stats.network_difficulty);
  check_number(stats_line["pool_rtt_ms"], *stats.pool_rtt_ms);
  check_number(stats_line["gpu_power_w"], *stats.gpu_power_w);

  ipc::Event::Probe probe;
  probe.gpus = {in.text()};
  check_text(line_of(probe)["gpus"][0], probe.gpus[0]);
  return 0;
}
