/*
 * Finds the CPU temperature in a sysfs tree below a given root. cpu_sensor_files lists candidate
 * files by preference, hwmon chips with a known CPU driver before thermal zones, and
 * read_sysfs_cpu_temperature takes the first one that yields a value. A missing or unreadable file
 * just drops out of the search. No state is kept: each call scans the directories again, so
 * sensors that appear or change number are picked up.
 */
#include "telemetry/sysfs.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "telemetry/telemetry.hpp"

namespace telemetry {

namespace fs = std::filesystem;

namespace {

// Sensor files hold a short number or name; anything longer is not one.
constexpr std::size_t MAX_FILE_BYTES = 64;

// Returns at most the first 64 bytes; a longer file is cut, not refused. An empty file gives an
// empty text, not nothing.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text(MAX_FILE_BYTES, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Reading a file shorter than the buffer sets the end and fail bits, so testing those would
  // refuse ordinary sensor files. gcount tells the real length, 6 for "45000\n".
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

// Sysfs values end with a line feed, and "coretemp\n" would fail the exact comparisons made with
// the result.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// The number after `prefix` in a name such as "hwmon3" or "temp2_input"; nothing otherwise.
std::optional<unsigned> number_after(std::string_view name, std::string_view prefix,
                                     std::string_view suffix = {}) {
  // The length test demands at least one character between prefix and suffix: "temp2_input" has 11
  // against 4 + 6 and leaves "2", while "temp_input" has 10 and is refused.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  unsigned value = 0;
  for (const char c : digits) {
    // The limit is tested before the next digit is added, so the value never exceeds 100000 * 10 +
    // 9 and cannot overflow.
    if (c < '0' || c > '9' || value > 100000) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The entries of `dir` named prefix<N>suffix, by N.
std::vector<std::pair<unsigned, fs::path>> numbered_entries(const fs::path& dir,
                                                            std::string_view prefix,
                                                            std::string_view suffix = {}) {
  std::vector<std::pair<unsigned, fs::path>> found;
  std::error_code ec;
  // A missing directory sets ec and gives an empty list; an error midway ends the loop and keeps
  // the entries found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const auto n = number_after(name, prefix, suffix)) {
      found.emplace_back(*n, it->path());
    }
  }
  // Directory order is unspecified. Sorting by number puts hwmon2 before hwmon10, which sorting by
  // name would reverse.
  std::sort(found.begin(), found.end());
  return found;
}

constexpr std::array<std::string_view, 4> CPU_HWMON_DRIVERS = {"coretemp", "k10temp", "zenpower",
                                                               "cpu_thermal"};
// The position is the rank, so a chip with temp1 "Tctl" and temp2 "Tdie" lists temp2 first.
constexpr std::array<std::string_view, 3> PACKAGE_LABELS = {"Package id 0", "Tdie", "Tctl"};

void add_hwmon_candidates(const fs::path& hwmon, std::vector<fs::path>& out) {
  const auto inputs = numbered_entries(hwmon, "temp", "_input");
  // Package or die sensors first, in PACKAGE_LABELS order, then the other inputs by number.
  std::vector<std::pair<std::size_t, fs::path>> ranked;
  for (const auto& [n, input] : inputs) {
    // An input without a label ranks 3, the same as one whose label is not found, because find
    // then returns the end.
    std::size_t rank = PACKAGE_LABELS.size();
    if (const auto label = read_small_file(hwmon / ("temp" + std::to_string(n) + "_label"))) {
      const std::string text = trimmed(*label);
      const auto* hit = std::find(PACKAGE_LABELS.begin(), PACKAGE_LABELS.end(), text);
      rank = static_cast<std::size_t>(hit - PACKAGE_LABELS.begin());
    }
    ranked.emplace_back(rank, input);
  }
  // Must be stable to keep equal ranks in input-number order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : ranked) {
    out.push_back(std::move(entry.second));
  }
}

// Preference of a thermal zone by its type: lower is better, nothing means not a CPU zone.
std::optional<int> zone_rank(const std::string& type) {
  if (type == "x86_pkg_temp") {
    return 0;
  }
  // Matches "cpu" anywhere in the type, in lower case only, so "cpu-thermal" and "cpu0-thermal"
  // both qualify.
  if (type.find("cpu") != std::string::npos) {
    return 1;
  }
  if (type == "acpitz") {
    return 2;
  }
  return std::nullopt;
}

}  // namespace

// Only names and types are read here, not temperatures, so a listed file may still turn out to be
// unreadable. Chips keep their number order: the second chip's package sensor follows all inputs
// of the first.
std::vector<fs::path> cpu_sensor_files(const fs::path& sys_root) {
  std::vector<fs::path> candidates;
  for (const auto& [n, hwmon] : numbered_entries(sys_root / "class" / "hwmon", "hwmon")) {
    const auto name = read_small_file(hwmon / "name");
    if (!name) {
      continue;
    }
    const std::string driver = trimmed(*name);
    if (std::find(CPU_HWMON_DRIVERS.begin(), CPU_HWMON_DRIVERS.end(), driver) !=
        CPU_HWMON_DRIVERS.end()) {
      add_hwmon_candidates(hwmon, candidates);
    }
  }
  std::vector<std::pair<int, fs::path>> zones;
  for (const auto& [n, zone] : numbered_entries(sys_root / "class" / "thermal", "thermal_zone")) {
    const auto type = read_small_file(zone / "type");
    if (!type) {
      continue;
    }
    if (const auto rank = zone_rank(trimmed(*type))) {
      zones.emplace_back(*rank, zone / "temp");
    }
  }
  // With zone 0 "acpitz" and zone 1 "x86_pkg_temp", zone 1 comes first; zones of equal rank stay
  // in number order.
  std::stable_sort(zones.begin(), zones.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& zone : zones) {
    candidates.push_back(std::move(zone.second));
  }
  return candidates;
}

// A candidate that cannot be read or converted passes the turn to the next; nothing is returned
// once all have failed.
std::optional<std::uint32_t> read_sysfs_cpu_temperature(const fs::path& sys_root) {
  for (const auto& file : cpu_sensor_files(sys_root)) {
    if (const auto text = read_small_file(file)) {
      if (const auto celsius = celsius_from_millidegrees(*text)) {
        return celsius;
      }
    }
  }
  return std::nullopt;
}

}  // namespace telemetry
