// The page's start_mining options, through to the miner's argument list as both systems hand it
// over. The fuzzer's bytes are the `opts` value as JSON text. Model: the message is refused with
// a text that names the field at fault (or the whole value), or it yields exactly the documented
// arguments; those hold no NUL (a POSIX argument vector is C strings), and the Windows command
// line built from them reads back as the program and exactly those arguments, both by the C
// runtime's rule and by CommandLineToArgvW's. Every text of the message, quoted as an argument,
// reads back whole as well.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "host.hpp"
#include "platform/argument_quoting.hpp"
#include "start_options.hpp"
#include "text/json.hpp"
#include "text/white_space.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view HOST = "pool.example";
constexpr std::string_view PREFIX = "invalid args `opts` for command `start_mining`: ";
constexpr const char* STRING_FIELDS[] = {"address", "rig", "mode", "pool", "hardware"};
constexpr std::string_view BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Where the miner may lie: plain, with blanks, with many folders.
constexpr const char* PROGRAMS[] = {"C:\\kyv\\kyv-miner.exe",
                                    "C:\\Program Files\\KYV Miner\\kyv-miner.exe",
                                    "\\\\server\\share\\a b\\\\c\\kyv-miner.exe"};

// What the code must answer: the arguments, or a refusal whose text is known exactly or, for a
// member of the wrong type, begins with the field's name.
struct Expected {
  std::optional<std::vector<std::string>> arguments;
  std::string error;       // exact, when not empty
  std::string error_head;  // the start, when `error` is empty
};

Expected refused(std::string error) {
  return {std::nullopt, std::move(error), {}};
}

// The code points of valid UTF-8 (the JSON reader only gives valid strings).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

bool has_control(std::string_view text) {
  for (const char32_t c : code_points(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> address_error(std::string_view a) {
  if (a.empty()) {
    return "Enter your KYV address";
  }
  const std::string incomplete = "That doesn't look like a complete KYV address";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() >= 3 && lower(a[0]) == 'b' && lower(a[1]) == 'c' && a[2] == '1') {
    return a.size() >= 23 && a.size() <= 90 ? std::nullopt : std::optional(incomplete);
  }
  if (a[0] == '1' || a[0] == '3') {
    if (a.size() < 26 || a.size() > 40) {
      return incomplete;
    }
    for (const char c : a) {
      if (BASE58.find(c) == std::string_view::npos) {
        return incomplete;
      }
    }
    return std::nullopt;
  }
  return "A KYV address starts with bc1, 1 or 3";
}

Expected model(const json& opts) {
  std::vector<const json*> fields(6, nullptr);
  if (opts.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      if (!opts.contains(STRING_FIELDS[i])) {
        return refused(std::string(PREFIX) + "missing field `" + STRING_FIELDS[i] + "`");
      }
      fields[i] = &opts.at(STRING_FIELDS[i]);
    }
    if (opts.contains("intensity")) {
      fields[5] = &opts.at("intensity");
    }
  } else if (opts.is_array()) {
    if (opts.size() != 6) {
      return refused(std::string(PREFIX) + "invalid length " + std::to_string(opts.size()) +
                     ", expected struct StartOptions with 6 elements");
    }
    for (std::size_t i = 0; i < 6; ++i) {
      fields[i] = &opts[i];
    }
  } else {
    return {std::nullopt, {}, std::string(PREFIX) + "invalid type: "};
  }
  std::string text[5];
  for (std::size_t i = 0; i < 5; ++i) {
    if (!fields[i]->is_string()) {
      return {std::nullopt, {}, std::string(PREFIX) + "field `" + STRING_FIELDS[i] + "`: invalid "};
    }
    text[i] = fields[i]->get<std::string>();
  }
  std::uint64_t intensity = 100;
  if (fields[5] != nullptr && !fields[5]->is_null()) {
    const json& v = *fields[5];
    const bool integer = v.is_number_integer();
    if (!integer || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
        v.get<std::uint64_t>() > 0xFFFF'FFFFu) {
      return {std::nullopt, {}, std::string(PREFIX) + "field `intensity`: invalid "};
    }
    intensity = v.get<std::uint64_t>();
  }
  const std::string address(::text::trim_white_space(text[0]));
  if (auto error = address_error(address)) {
    return refused(*error);
  }
  const std::string rig_field(::text::trim_white_space(text[1]));
  const std::string pool_field(::text::trim_white_space(text[3]));
  if (has_control(address)) {
    return refused("The address holds a control character");
  }
  if (has_control(rig_field)) {
    return refused("The rig name holds a control character");
  }
  if (has_control(pool_field)) {
    return refused("The pool holds a control character");
  }
  const std::string pool = !pool_field.empty()
                               ? pool_field
                               : std::string(HOST) + (text[2] == "solo" ? ":3112" : ":3111");
  const bool cpu = text[4] == "cpu";
  std::vector<std::string> arguments = {"--pool=" + pool,
                                        "--user",
                                        address + "." + (rig_field.empty() ? "gui" : rig_field),
                                        "--json",
                                        "--stats-interval",
                                        "3",
                                        "--backend",
                                        cpu ? "cpu" : "auto"};
  if (cpu) {
    arguments.insert(arguments.end(), {"--threads", "0"});
  }
  intensity = intensity == 0 ? 1 : intensity > 100 ? 100 : intensity;
  arguments.insert(arguments.end(), {"--intensity", std::to_string(intensity)});
  return {std::move(arguments), {}, {}};
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Skips the blanks before the next argument; false at the end of the line.
bool next_argument(std::string_view line, std::size_t& i) {
  while (i < line.size() && blank(line[i])) {
    ++i;
  }
  return i < line.size();
}

// How the C runtime splits a command line: the program name up to a blank outside quotes (the
// quotes toggle and are dropped, backslashes are plain); then each argument: 2n backslashes and
// a quote are n backslashes and a quote that opens or closes, 2n+1 backslashes and a quote are n
// backslashes and a literal quote, two quotes inside quotes are one literal quote.
std::vector<std::string> split_like_the_c_runtime(std::string_view line) {
  std::vector<std::string> out(1);
  std::size_t i = 0;
  for (bool quoted = false; i < line.size() && (quoted || !blank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      out[0] += line[i];
    }
  }
  while (next_argument(line, i)) {
    std::string argument;
    for (bool quoted = false;;) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      argument.append(backslashes, '\\');
      if (i == line.size() || (!quoted && blank(line[i]))) {
        break;
      }
      argument += line[i++];
    }
    out.push_back(std::move(argument));
  }
  return out;
}

// How CommandLineToArgvW splits it: the program name up to the next quote when it starts with
// one, else up to a blank; then the backslash rule as above, and runs of quotes counted: the
// third quote of a run is a literal quote.
std::vector<std::string> split_like_command_line_to_argv(std::string_view line) {
  std::vector<std::string> out(1);
  std::size_t i = 0;
  if (!line.empty() && line[0] == '"') {
    const std::size_t end = line.find('"', 1);
    out[0] = line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    i = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && !blank(line[i])) {
      out[0] += line[i++];
    }
  }
  while (next_argument(line, i)) {
    std::string argument;
    int quotes = 0;
    std::size_t backslashes = 0;
    while (i < line.size() && !(blank(line[i]) && quotes == 0)) {
      const char c = line[i++];
      if (c == '\\') {
        argument += c;
        ++backslashes;
        continue;
      }
      if (c != '"') {
        argument += c;
        backslashes = 0;
        continue;
      }
      if (backslashes % 2 == 0) {
        argument.resize(argument.size() - backslashes / 2);
        ++quotes;
      } else {
        argument.resize(argument.size() - backslashes / 2 - 1);
        argument += '"';
      }
      backslashes = 0;
      for (; i < line.size() && line[i] == '"'; ++i) {
        if (++quotes == 3) {
          argument += '"';
          quotes = 0;
        }
      }
      if (quotes == 2) {
        quotes = 0;
      }
    }
    out.push_back(std::move(argument));
  }
  return out;
}

void check_windows_form(const std::vector<std::string>& arguments) {
  for (const char* program : PROGRAMS) {
    const std::string line = platform::windows_command_line(program, arguments);
    FUZZ_CHECK(line.find('\0') == std::string::npos);
    std::vector<std::string> want = {program};
    want.insert(want.end(), arguments.begin(), arguments.end());
    FUZZ_CHECK(split_like_the_c_runtime(line) == want);
    FUZZ_CHECK(split_like_command_line_to_argv(line) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto opts = text::read_json(bytes, {.max_depth = gui::MAX_JSON_DEPTH});
  if (!opts) {
    return 0;
  }
  const Expected expected = model(*opts);
  const auto actual = gui::start_arguments(*opts, HOST);
  if (expected.arguments) {
    FUZZ_CHECK(actual.has_value());
    FUZZ_CHECK(*actual == *expected.arguments);
    for (const std::string& argument : *actual) {
      FUZZ_CHECK(argument.find('\0') == std::string::npos);
    }
    check_windows_form(*actual);
  } else {
    FUZZ_CHECK(!actual.has_value());
    if (!expected.error.empty()) {
      FUZZ_CHECK(actual.error() == expected.error);
    } else {
      FUZZ_CHECK(actual.error().starts_with(expected.error_head));
    }
  }
  // Any text without a NUL survives the quoting, whatever it holds.
  std::vector<std::string> texts;
  const auto collect = [&texts](const json& v) {
    if (v.is_string() && v.get_ref<const std::string&>().find('\0') == std::string::npos) {
      texts.push_back(v.get<std::string>());
    }
  };
  if (opts->is_object() || opts->is_array()) {
    for (const auto& item : *opts) {
      collect(item);
    }
  } else {
    collect(*opts);
  }
  check_windows_form(texts);
  return 0;
}
