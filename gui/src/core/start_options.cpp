// The start options, the address check and the miner's command line.
#include "start_options.hpp"

#include <array>
#include <utility>

#include "platform/files.hpp"
#include "text/white_space.hpp"

namespace gui {

namespace {

constexpr std::array<const char*, 5> STRING_FIELDS = {"address", "rig", "mode", "pool", "hardware"};
constexpr std::string_view BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// How a decoding error names the value it found.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> decode_string(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(invalid_type(value, "a string"));
  }
  return value.get<std::string>();
}

std::expected<std::optional<std::uint32_t>, std::string> decode_intensity(
    const nlohmann::json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  if (value.is_number_integer()) {  // signed or unsigned, as the reader stored it
    const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    if (negative || value.get<std::uint64_t>() > 0xFFFF'FFFFu) {
      return std::unexpected("invalid value: " + describe(value) + ", expected u32");
    }
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  return std::unexpected(invalid_type(value, "u32"));
}

bool starts_with_bc1(std::string_view text) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return text.size() >= 3 && lower(text[0]) == 'b' && lower(text[1]) == 'c' && text[2] == '1';
}

// C0 controls and DEL as bytes, C1 controls as their two-byte UTF-8 form (0xC2 is never a
// continuation byte, so it always leads a character here).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<StartOptions, std::string> decode_start_options(const nlohmann::json& value) {
  std::array<const nlohmann::json*, 6> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < STRING_FIELDS.size(); ++i) {
      const auto found = value.find(STRING_FIELDS[i]);
      if (found == value.end()) {
        return std::unexpected(std::string("missing field `") + STRING_FIELDS[i] + "`");
      }
      fields[i] = &*found;
    }
    const auto intensity = value.find("intensity");
    fields[5] = intensity == value.end() ? nullptr : &*intensity;
  } else if (value.is_array()) {
    if (value.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct StartOptions with 6 elements");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i] = &value[i];
    }
  } else {
    return std::unexpected(invalid_type(value, "struct StartOptions"));
  }
  StartOptions options;
  std::string* targets[] = {&options.address, &options.rig, &options.mode, &options.pool,
                            &options.hardware};
  const auto in_field = [](const char* name, const std::string& error) {
    return std::unexpected(std::string("field `") + name + "`: " + error);
  };
  for (std::size_t i = 0; i < STRING_FIELDS.size(); ++i) {
    auto text = decode_string(*fields[i]);
    if (!text) {
      return in_field(STRING_FIELDS[i], text.error());
    }
    *targets[i] = std::move(*text);
  }
  if (fields[5] != nullptr) {
    auto intensity = decode_intensity(*fields[5]);
    if (!intensity) {
      return in_field("intensity", intensity.error());
    }
    options.intensity = *intensity;
  }
  return options;
}

std::expected<std::string, std::string> check_address(std::string_view address) {
  const std::string_view trimmed = text::trim_white_space(address);
  if (trimmed.empty()) {
    return std::unexpected(std::string("Enter your KYV address"));
  }
  const std::string incomplete = "That doesn't look like a complete KYV address";
  // The prefix test and the length work on the trimmed bytes themselves: a valid address is
  // ASCII, and lower-casing other text could change its length.
  if (starts_with_bc1(trimmed)) {
    if (trimmed.size() < 23 || trimmed.size() > 90) {
      return std::unexpected(incomplete);
    }
    return std::string(trimmed);
  }
  if (trimmed.front() == '1' || trimmed.front() == '3') {
    if (trimmed.size() < 26 || trimmed.size() > 40 ||
        trimmed.find_first_not_of(BASE58) != std::string_view::npos) {
      return std::unexpected(incomplete);
    }
    return std::string(trimmed);
  }
  return std::unexpected(std::string("A KYV address starts with bc1, 1 or 3"));
}

std::expected<void, std::string> check_control_characters(const StartOptions& options) {
  const std::pair<const std::string*, const char*> fields[] = {{&options.address, "The address"},
                                                               {&options.rig, "The rig name"},
                                                               {&options.pool, "The pool"}};
  for (const auto& [field, name] : fields) {
    if (holds_control_character(text::trim_white_space(*field))) {
      return std::unexpected(std::string(name) + " holds a control character");
    }
  }
  return {};
}

std::vector<std::string> miner_arguments(const StartOptions& options, std::string_view address,
                                         std::string_view default_pool_host) {
  const std::string_view rig_field = text::trim_white_space(options.rig);
  const std::string rig = rig_field.empty() ? std::string("gui") : std::string(rig_field);
  const std::string_view pool_field = text::trim_white_space(options.pool);
  const std::string pool = !pool_field.empty() ? std::string(pool_field)
                                               : std::string(default_pool_host) +
                                                     (options.mode == "solo" ? ":3112" : ":3111");
  std::uint32_t intensity = options.intensity.value_or(100);
  intensity = intensity == 0 ? 1 : intensity > 100 ? 100 : intensity;
  const bool cpu = options.hardware == "cpu";

  std::vector<std::string> arguments = {"--pool=" + pool,
                                        "--user",
                                        std::string(address) + "." + rig,
                                        "--json",
                                        "--stats-interval",
                                        "3",
                                        "--backend",
                                        cpu ? "cpu" : "auto"};
  if (cpu) {
    arguments.insert(arguments.end(), {"--threads", "0"});
  }
  arguments.insert(arguments.end(), {"--intensity", std::to_string(intensity)});
  return arguments;
}

std::expected<std::vector<std::string>, std::string> start_arguments(
    const nlohmann::json& opts, std::string_view default_pool_host) {
  auto options = decode_start_options(opts);
  if (!options) {
    return std::unexpected("invalid args `opts` for command `start_mining`: " + options.error());
  }
  auto address = check_address(options->address);
  if (!address) {
    return std::unexpected(std::move(address.error()));
  }
  if (auto clean = check_control_characters(*options); !clean) {
    return std::unexpected(std::move(clean.error()));
  }
  return miner_arguments(*options, *address, default_pool_host);
}

std::expected<std::filesystem::path, std::string> miner_sidecar_command(
    const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) {
    return std::unexpected(std::string("current executable path has no parent"));
  }
  std::filesystem::path folder = executable.parent_path();
  if (folder.filename() == "deps" && folder.has_parent_path()) {
    folder = folder.parent_path();
  }
  return folder / ("kyv-miner" + std::string(platform::EXECUTABLE_SUFFIX));
}

}  // namespace gui
