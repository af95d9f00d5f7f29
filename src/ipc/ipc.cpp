#include "ipc/ipc.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "text/utf8.hpp"

namespace ipc {

namespace {

void append_unsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Builds one object: {"type":"...","key":value,...}.
class Line {
 public:
  explicit Line(std::string_view type) {
    out_.reserve(128);
    out_ += "{\"type\":";
    append_string(out_, type);
  }

  Line& text(std::string_view key, std::string_view value) {
    start(key);
    append_string(out_, value);
    return *this;
  }
  Line& texts(std::string_view key, const std::vector<std::string>& values) {
    start(key);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        out_ += ',';
      }
      append_string(out_, values[i]);
    }
    out_ += ']';
    return *this;
  }
  Line& uint(std::string_view key, std::uint64_t value) {
    start(key);
    append_unsigned(out_, value);
    return *this;
  }
  Line& uint(std::string_view key, std::optional<std::uint32_t> value) {
    start(key);
    if (value) {
      append_unsigned(out_, *value);
    } else {
      out_ += "null";
    }
    return *this;
  }
  Line& number(std::string_view key, double value) {
    start(key);
    out_ += format_number(value);
    return *this;
  }
  Line& number(std::string_view key, std::optional<double> value) {
    start(key);
    out_ += value ? format_number(*value) : std::string("null");
    return *this;
  }
  Line& boolean(std::string_view key, bool value) {
    start(key);
    out_ += value ? "true" : "false";
    return *this;
  }

  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void start(std::string_view key) {
    out_ += ',';
    append_string(out_, key);
    out_ += ':';
  }
  std::string out_;
};

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view pool_state_name(PoolState state) noexcept {
  switch (state) {
    case PoolState::connecting:
      return "connecting";
    case PoolState::authorized:
      return "authorized";
    case PoolState::mining:
      return "mining";
    case PoolState::error:
      return "error";
    case PoolState::preparing:
      return "preparing";
  }
  return "error";
}

std::string_view type_name(const Event& event) noexcept {
  static constexpr std::string_view NAMES[] = {"startup", "pow",   "status", "log",
                                               "stats",   "share", "block",  "newblockheight",
                                               "tables",  "probe"};
  static_assert(std::size(NAMES) == std::variant_size_v<Event::Variant>);
  return NAMES[event.value.index()];
}

std::string format_event(const Event& event) {
  Line line(type_name(event));
  std::visit(
      Overloaded{
          [&](const Event::Startup& e) {
            line.text("version", e.version)
                .text("backend", e.backend)
                .texts("gpus", e.gpus)
                .uint("cpu_threads", e.cpu_threads)
                .uint("cpu_fallback_threads", e.cpu_fallback_threads);
          },
          [&](const Event::Pow& e) { line.text("algo", e.algo).text("devices", e.devices); },
          [&](const Event::Status& e) {
            line.text("state", pool_state_name(e.state)).text("message", e.message);
          },
          [&](const Event::Log& e) { line.text("message", e.message); },
          [&](const Event::Stats& e) {
            line.number("hashrate", e.hashrate)
                .number("hashrate_gpu", e.hashrate_gpu)
                .number("hashrate_cpu", e.hashrate_cpu)
                .uint("accepted", e.accepted)
                .uint("rejected", e.rejected)
                .uint("stale", e.stale)
                .number("accepted_per_min", e.accepted_per_min)
                .number("best_share", e.best_share)
                .number("best_share_network_difficulty", e.best_share_network_difficulty)
                .number("best_share_age_secs", e.best_share_age_secs)
                .uint("blocks", e.blocks)
                .number("eta_secs", e.eta_secs)
                .number("network_difficulty", e.network_difficulty)
                .uint("job_height", std::uint64_t{e.job_height})
                .number("pool_rtt_ms", e.pool_rtt_ms)
                .uint("gpu_temp_c", e.gpu_temp_c)
                .uint("gpu_fan_pct", e.gpu_fan_pct)
                .number("gpu_power_w", e.gpu_power_w)
                .uint("cpu_temp_c", e.cpu_temp_c);
          },
          [&](const Event::Share& e) {
            line.boolean("accepted", e.accepted).boolean("stale", e.stale);
          },
          [&](const Event::Block& e) { line.text("hash", e.hash); },
          [&](const Event::NewBlockHeight& e) {
            line.uint("height", std::uint64_t{e.height})
                .number("network_difficulty", e.network_difficulty);
          },
          [&](const Event::Tables& e) {
            line.uint("gpu", e.gpu)
                .uint("window", std::uint64_t{e.window})
                .uint("mib", e.mib)
                .boolean("tuning", e.tuning)
                .uint("tried", e.tried)
                .number("gain_pct", e.gain_pct);
          },
          [&](const Event::Probe& e) {
            line.texts("gpus", e.gpus).uint("cpu_cores", e.cpu_cores).text("cpu_path", e.cpu_path);
          },
      },
      event.value);
  return std::move(line).finish();
}

std::string format_number(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  if (value == 0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) {
      text += ".0";
    }
    return text;
  }
  // Shortest scientific form ("1.5e-07", "1e+16"), then the exponent without "+" and zeros.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view raw(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = raw.find('e');
  std::string text(raw.substr(0, e + 1));
  std::size_t i = e + 1;
  if (raw[i] == '-') {
    text += '-';
    ++i;
  } else if (raw[i] == '+') {
    ++i;
  }
  while (i + 1 < raw.size() && raw[i] == '0') {
    ++i;
  }
  text.append(raw.substr(i));
  return text;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const text::Utf8Step step = text::utf8_step(text, i);
      if (step.valid) {
        out.append(text.substr(i, step.length));
      } else {
        out += text::REPLACEMENT_CHARACTER;
      }
      i += step.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace ipc
