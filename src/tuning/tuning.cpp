// Window names, digit plans, candidate windows and the tuning file.
#include "tuning/tuning.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "text/json.hpp"

#ifndef KYV_VERSION
#error "KYV_VERSION comes from the build (the project version)"
#endif

namespace tuning {

namespace {

// The power tables of every CUDA module: 16-bit rows in the 256-bit table.
constexpr std::uint64_t POWER_BYTES = 33'636'352;

std::uint64_t mask(std::uint32_t bits) {
  return (std::uint64_t{1} << bits) - 1;
}

// Uniform digits of the given widths, in order.
std::vector<Row> uniform(const std::vector<std::uint32_t>& widths) {
  std::vector<Row> out;
  std::uint32_t bit = 0;
  for (const std::uint32_t h : widths) {
    out.push_back({mask(h), mask(std::min(h, 256 - bit)), bit});
    bit += h;
  }
  return out;
}

std::vector<std::uint32_t> widths(std::uint32_t first, std::size_t n_first, std::uint32_t second,
                                  std::size_t n_second) {
  std::vector<std::uint32_t> out(n_first, first);
  out.insert(out.end(), n_second, second);
  return out;
}

struct SignedPlan {
  std::uint32_t code;
  std::uint32_t e, c, d, b;
};
constexpr SignedPlan SIGNED_PLANS[] = {
    {117, 17, 14, 0, 17}, {120, 19, 4, 8, 19}, {122, 21, 7, 4, 20}, {124, 23, 8, 2, 23}};

std::vector<Row> signed_digits(const SignedPlan& p) {
  std::vector<Row> out;
  std::uint32_t bit = 0;
  for (std::uint32_t i = 0; i < p.c; ++i, bit += p.e) {
    const std::uint64_t n = std::uint64_t{1} << (p.e - 1);
    out.push_back({n, n, bit});
  }
  for (std::uint32_t i = 0; i < p.d; ++i, bit += p.e + 1) {
    const std::uint64_t n = std::uint64_t{1} << p.e;
    out.push_back({n, n, bit});
  }
  const std::uint64_t n = std::uint64_t{1} << p.b;
  out.push_back({n, n, bit});
  return out;
}

using OrderedJson = nlohmann::ordered_json;

std::optional<WindowCode> as_window(const nlohmann::json& v) {
  constexpr std::uint32_t MAX_CODE = std::numeric_limits<std::uint32_t>::max();
  if (!v.is_number_integer()) {
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > MAX_CODE) {
      return std::nullopt;
    }
    return WindowCode{static_cast<std::uint32_t>(n)};
  }
  const auto n = v.get<std::int64_t>();
  if (n < 0 || n > std::int64_t{MAX_CODE}) {
    return std::nullopt;
  }
  return WindowCode{static_cast<std::uint32_t>(n)};
}

std::optional<double> as_rate(const nlohmann::json& v) {
  if (!v.is_number()) {
    return std::nullopt;
  }
  return v.get<double>();
}

// The members of a choice object, in the order they are written.
constexpr std::string_view CHOICE_MEMBERS[] = {"window", "start_rate", "tried", "tried_rate"};

bool is_choice_member(std::string_view key) {
  return std::find(std::begin(CHOICE_MEMBERS), std::end(CHOICE_MEMBERS), key) !=
         std::end(CHOICE_MEMBERS);
}

std::optional<Choice> as_choice(const nlohmann::json& v) {
  std::optional<WindowCode> window, tried;
  std::optional<double> start_rate, tried_rate;
  if (v.is_array()) {
    if (v.size() != 4) {
      return std::nullopt;
    }
    window = as_window(v[0]);
    start_rate = as_rate(v[1]);
    tried = as_window(v[2]);
    tried_rate = as_rate(v[3]);
  } else if (v.is_object()) {
    const auto member = [&v](const char* key) -> const nlohmann::json* {
      const auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    const auto* w = member("window");
    const auto* s = member("start_rate");
    const auto* t = member("tried");
    const auto* r = member("tried_rate");
    if (w == nullptr || s == nullptr || t == nullptr || r == nullptr) {
      return std::nullopt;  // a missing field
    }
    window = as_window(*w);
    start_rate = as_rate(*s);
    tried = as_window(*t);
    tried_rate = as_rate(*r);
  }
  if (!window || !start_rate || !tried || !tried_rate) {
    return std::nullopt;
  }
  return Choice{*window, *start_rate, *tried, *tried_rate};
}

std::string system_text(const std::error_code& error) {
  return error.message();
}

}  // namespace

std::optional<std::vector<Row>> rows(WindowCode window) {
  if (!window.signed_digits()) {
    const std::uint32_t bits = window.bits();
    if (bits >= 2 && bits <= 20) {
      return uniform(std::vector<std::uint32_t>((256 + bits - 1) / bits, bits));
    }
    if (bits == 22) {
      return uniform(widths(21, 8, 22, 4));
    }
    if (bits == 24) {
      return uniform(widths(23, 8, 24, 3));
    }
    return std::nullopt;
  }
  for (const auto& plan : SIGNED_PLANS) {
    if (plan.code == window.code()) {
      return signed_digits(plan);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> table_bytes(WindowCode window) {
  const auto plan = rows(window);
  if (!plan) {
    return std::nullopt;
  }
  std::uint64_t entries = 0;
  for (const auto& row : *plan) {
    entries += row.entries;
  }
  return 256 * entries + POWER_BYTES;
}

bool fits(std::uint64_t budget, std::initializer_list<std::uint64_t> parts) {
  std::uint64_t sum = 0;  // at most budget, so budget - sum does not wrap
  for (const std::uint64_t part : parts) {
    if (part > budget - sum) {
      return false;
    }
    sum += part;
  }
  return true;
}

std::vector<WindowCode> candidates(std::uint64_t budget, const LocalMemoryOf& local_memory) {
  std::vector<WindowCode> kept;
  for (const WindowCode w : CANDIDATE_ORDER) {
    const std::uint64_t local = local_memory ? local_memory(w) : 0;
    if (fits(budget, {table_bytes(w).value_or(0), HEADROOM_BYTES, local})) {
      kept.push_back(w);
    }
  }
  return kept;
}

std::string card_key(std::string_view backend_name, std::uint64_t total_mib,
                     std::string_view driver) {
  return std::string(backend_name) + " | " + std::to_string(total_mib) + " MiB | driver " +
         (driver.empty() ? std::string("unknown") : std::string(driver)) + " | kyv-miner " +
         KYV_VERSION;
}

std::optional<std::filesystem::path> file() {
  // An empty value is taken as unset: as a path it would name the working folder's ".json".
  if (const auto explicit_path = platform::get_env("KYV_TUNING_FILE");
      explicit_path && !explicit_path->empty()) {
    return platform::path_from_utf8(*explicit_path);
  }
  if (const auto folder = platform::user_state_folder()) {
    return *folder / "kyv-miner" / "tuning.json";
  }
  return std::nullopt;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Choices read_all(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > MAX_FILE_BYTES) {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return {};
  }
  // A member of a choice that is read and given twice is refused (which one would count?); a
  // member that is not read is ignored, repeated or not; a card's key given twice keeps the
  // last.
  const auto doc = text::read_json(
      text,
      {.max_depth = MAX_JSON_DEPTH, .unique_key = [](std::size_t depth, std::string_view key) {
         return depth == 2 && is_choice_member(key);
       }});
  if (!doc || !doc->is_object()) {
    return {};
  }
  Choices out;
  for (const auto& [key, value] : doc->items()) {
    const auto choice = as_choice(value);
    if (!choice) {
      return {};
    }
    out[key] = *choice;
  }
  return out;
}

std::string serialise(const Choices& choices) {
  OrderedJson doc = OrderedJson::object();
  for (const auto& [key, c] : choices) {
    OrderedJson entry = OrderedJson::object();
    entry["window"] = c.window.code();
    entry["start_rate"] = c.start_rate;
    entry["tried"] = c.tried.code();
    entry["tried_rate"] = c.tried_rate;
    doc[key] = std::move(entry);
  }
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> remember(const std::string& key, const Choice& choice) {
  const auto path = file();
  if (!path) {
    return std::unexpected(std::string("no cache directory"));
  }
  return remember_at(*path, key, choice);
}

std::expected<void, std::string> remember_at(const std::filesystem::path& path,
                                             const std::string& key, const Choice& choice) {
  Choices choices = read_all(path);
  choices[key] = choice;

  std::error_code error;
  if (const auto folder = path.parent_path(); !folder.empty()) {
    std::filesystem::create_directories(folder, error);
    if (error) {
      return std::unexpected(platform::path_to_utf8(folder) + ": " + system_text(error));
    }
  }
  const std::string text = serialise(choices);
  const auto tmp = temporary_path(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
    }
    if (!out) {
      // The stream does not say why; errno of the failed open or write does.
      return std::unexpected(platform::path_to_utf8(tmp) + ": " +
                             system_text(std::error_code(errno, std::generic_category())));
    }
  }
  std::filesystem::rename(tmp, path, error);
  if (error) {
    return std::unexpected(platform::path_to_utf8(path) + ": " + system_text(error));
  }
  return {};
}

std::optional<Choice> TuningFile::recall(const std::string& key) const {
  if (!path_) {
    return std::nullopt;
  }
  const std::lock_guard lock(lock_);
  const Choices choices = read_all(*path_);
  const auto found = choices.find(key);
  if (found == choices.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::expected<void, std::string> TuningFile::remember(const std::string& key,
                                                      const Choice& choice) {
  if (!path_) {
    return std::unexpected(std::string("no cache directory"));
  }
  const std::lock_guard lock(lock_);
  return remember_at(*path_, key, choice);
}

}  // namespace tuning
