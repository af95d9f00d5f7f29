// The hardware probe.
#include "probe.hpp"

#include "host.hpp"
#include "platform/child.hpp"
#include "platform/files.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace gui {

namespace {

constexpr std::size_t MAX_PROBE_OUTPUT = std::size_t{4} << 20;

}  // namespace

std::expected<nlohmann::json, std::string> probe_result(std::string_view output) {
  const std::string text = text::valid_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    auto value = text::read_json(line, {.max_depth = MAX_JSON_DEPTH});
    if (!value || !value->is_object()) {
      continue;
    }
    const auto type = value->find("type");
    if (type != value->end() && type->is_string() && type->get<std::string>() == "probe") {
      return std::move(*value);
    }
  }
  return std::unexpected(std::string("probe produced no result"));
}

std::expected<nlohmann::json, std::string> probe_hardware(
    const std::expected<std::filesystem::path, std::string>& program) {
  if (!program) {
    return std::unexpected("miner binary not found: " + text::valid_utf8(program.error()));
  }
  auto started = platform::start_child(*program, {"--probe", "--json"});
  if (!started) {
    return std::unexpected("probe failed: " + text::valid_utf8(platform::path_text(*program)) +
                           ": " + text::valid_utf8(started.error()));
  }
  std::string output;
  // Standard error and the exit status are not looked at; a probe line is all that counts.
  // Output beyond the bound is read and dropped, so a runaway child cannot fill the memory.
  while (auto event = started->events.next()) {
    if (event->kind == platform::ChildEvent::Kind::stdout_line &&
        output.size() < MAX_PROBE_OUTPUT) {
      output += event->text;
      output += '\n';
    }
  }
  return probe_result(output);
}

}  // namespace gui
