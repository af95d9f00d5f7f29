#include "main/args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <span>

#include "ipc/ipc.hpp"
#include "main/version.hpp"
#include "platform/process.hpp"

namespace miner {

namespace {

constexpr std::string_view ABOUT = "KYV miner - kyvpool";
constexpr std::string_view PROGRAM = "kyv-miner";
// The default pool ignores the password; one character keeps the login well-formed.
constexpr std::string_view DEFAULT_PASSWORD = "x";

enum class Rule { text, enumeration, unsigned_word, ranged, flag };

struct PossibleValue {
  std::string_view name;
  std::string_view help;
};

// One option of the command. The table is the definition: the CLI11 options are declared from
// it, in its order, and the help is rendered from the CLI11 options plus these texts.
struct OptionSpec {
  std::string_view cli_names;  // CLI11 form: "-p,--password,--pass"
  std::string_view long_name;  // "--password"
  std::string_view short_name;
  std::string_view alias;
  std::string_view value_name;  // empty for flags
  std::string_view env;
  std::string_view default_text;  // empty: none
  Rule rule;
  std::uint64_t min;
  std::uint64_t max;
  std::span<const PossibleValue> possible;
  std::string_view help;
  std::string_view long_help;  // empty: the short one
};

constexpr PossibleValue MODES[] = {{"pplns", ""}, {"solo", ""}};
constexpr PossibleValue BACKENDS[] = {{"auto", "CUDA if possible, otherwise OpenCL, otherwise CPU"},
                                      {"cuda", ""},
                                      {"opencl", ""},
                                      {"cpu", ""}};
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t WORD_MAX = std::numeric_limits<std::size_t>::max();

// Indices into OPTIONS, used when converting the parsed texts.
enum Index : std::size_t {
  MODE,
  POOL,
  USER,
  WALLET,
  RIG,
  PASSWORD,
  BACKEND,
  GPU_ID,
  THREADS,
  INTENSITY,
  STATS_INTERVAL,
  JSON,
  REQUIRE_GPU,
  PROBE,
  OPTION_COUNT
};

constexpr OptionSpec OPTIONS[] = {
    {"--mode", "--mode", "", "", "MODE", "KYV_MODE", "pplns", Rule::enumeration, 0, 0, MODES,
     "Payout mode. Picks the pool port: pplns 3111, solo 3112", ""},
    {"--pool",
     "--pool",
     "",
     "",
     "POOL",
     "KYV_POOL",
     "",
     Rule::text,
     0,
     0,
     {},
     "Pool address (host:port). Overrides --mode when given",
     ""},
    {"--user",
     "--user",
     "",
     "",
     "USER",
     "KYV_USER",
     "",
     Rule::text,
     0,
     0,
     {},
     "Your KYV address, optionally with a rig name: address.rigname. Required for mining, but "
     "not for `--probe`",
     ""},
    {"--wallet",
     "--wallet",
     "",
     "",
     "WALLET",
     "KYV_WALLET",
     "",
     Rule::text,
     0,
     0,
     {},
     "Your KYV address, without a rig name. Use with --rig instead of --user when the two come "
     "from separate places - a container environment, say",
     ""},
    {"--rig",
     "--rig",
     "",
     "",
     "RIG",
     "KYV_WORKER",
     "",
     Rule::text,
     0,
     0,
     {},
     "Rig name, combined with --wallet. Ignored when --user is given",
     ""},
    {"-p,--password,--pass",
     "--password",
     "-p",
     "--pass",
     "PASSWORD",
     "KYV_PASSWORD",
     DEFAULT_PASSWORD,
     Rule::text,
     0,
     0,
     {},
     "Password sent with the address when logging in to the pool. kyvpool ignores it; other "
     "pools and proxies may want one",
     ""},
    {"--backend", "--backend", "", "", "BACKEND", "KYV_BACKEND", "auto", Rule::enumeration, 0, 0,
     BACKENDS,
     "Backend: auto = CUDA if possible, else OpenCL, else CPU. In auto the CPU also mines "
     "whatever the GPU cannot (KYVHash on a card whose KYVHash kernel failed its self-test); "
     "with cuda or opencl it mines only if --threads asks it to",
     ""},
    {"--gpu-id",
     "--gpu-id",
     "",
     "",
     "GPU_ID",
     "KYV_GPU_ID",
     "",
     Rule::unsigned_word,
     0,
     WORD_MAX,
     {},
     "Use only one specific GPU (index into the detected list)",
     ""},
    {"--threads",
     "--threads",
     "",
     "",
     "THREADS",
     "KYV_THREADS",
     "",
     Rule::unsigned_word,
     0,
     WORD_MAX,
     {},
     "Number of CPU threads (0 = all cores), mining every job. Without the flag a GPU in "
     "--backend auto leaves the CPU idle unless the GPU cannot mine (its KYVHash kernel failed), "
     "and then mines on all cores; with --backend cuda or opencl the CPU does not mine at all",
     ""},
    {"--intensity",
     "--intensity",
     "",
     "",
     "INTENSITY",
     "KYV_INTENSITY",
     "100",
     Rule::ranged,
     1,
     100,
     {},
     "Intensity 1-100 %. Below 100 the workers idle between passes, which lowers heat/power draw "
     "and keeps the machine usable while mining",
     ""},
    {"--stats-interval",
     "--stats-interval",
     "",
     "",
     "STATS_INTERVAL",
     "",
     "5",
     Rule::ranged,
     1,
     U64_MAX,
     {},
     "Seconds between statistics lines",
     "Seconds between statistics lines.\n\nBounded below at 1: 0 made the reporter `sleep(0)`, "
     "i.e. a tight loop that spins a core and re-reads telemetry as fast as it can - which on "
     "Windows meant starting a PowerShell process per iteration."},
    {"--json",
     "--json",
     "",
     "",
     "",
     "",
     "",
     Rule::flag,
     0,
     0,
     {},
     "Print machine-readable JSON lines on stdout instead of text (the GUI)",
     ""},
    {"--require-gpu",
     "--require-gpu",
     "",
     "",
     "",
     "KYV_REQUIRE_GPU",
     "",
     Rule::flag,
     0,
     0,
     {},
     "Exit instead of falling back to CPU when no GPU is found",
     "Exit instead of falling back to CPU when no GPU is found.\n\nFor rented GPU machines: a "
     "container that quietly mines on CPU is still billed at GPU prices, and the only symptom is "
     "a hashrate that looks like someone unplugged something. Failing makes the host's restart "
     "policy or alerting notice."},
    {"--probe",
     "--probe",
     "",
     "",
     "",
     "",
     "",
     Rule::flag,
     0,
     0,
     {},
     "List available hardware and exit (the GUI asks before starting)",
     ""},
};
static_assert(std::size(OPTIONS) == OPTION_COUNT);

constexpr std::string_view HELP_SHORT = "Print help (see more with '--help')";
constexpr std::string_view HELP_LONG = "Print help (see a summary with '-h')";
constexpr std::string_view VERSION_HELP = "Print version";

// A decimal number: digits only (no sign, no spaces, no base prefix), fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::string join_possible(const OptionSpec& spec) {
  std::string out;
  for (const auto& value : spec.possible) {
    if (!out.empty()) {
      out += ", ";
    }
    out += value.name;
  }
  return out;
}

// The value rule of one option; an empty result is a pass. `source` says where the text came
// from, so that a bad variable is not blamed on the command line.
std::string check_value(const OptionSpec& spec, const std::string& text, std::string_view source) {
  const std::string shown = "invalid value '" + text + "'" + std::string(source);
  switch (spec.rule) {
    case Rule::text:
      return {};
    case Rule::enumeration:
      for (const auto& value : spec.possible) {
        if (text == value.name) {
          return {};
        }
      }
      return shown + " [possible values: " + join_possible(spec) + "]";
    case Rule::unsigned_word: {
      const auto value = parse_decimal(text);
      if (!value || *value > spec.max) {
        return shown + ": not an unsigned whole number in range";
      }
      return {};
    }
    case Rule::ranged: {
      const auto value = parse_decimal(text);
      const bool bounded = spec.max != U64_MAX;
      const std::string range =
          bounded ? "from " + std::to_string(spec.min) + " to " + std::to_string(spec.max)
                  : "at least " + std::to_string(spec.min);
      if (!value) {
        // All digits and still no value: a whole number too large for 64 bits.
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
          return c >= '0' && c <= '9';
        });
        if (digits) {
          return shown + ": out of range (expected " + range +
                 (bounded ? "" : ", at most " + std::to_string(spec.max)) + ")";
        }
        return shown + ": not a whole number (expected " + range + ")";
      }
      if (*value < spec.min || *value > spec.max) {
        return shown + ": out of range (expected " + range + ")";
      }
      return {};
    }
    case Rule::flag:
      // Only the variable gives a flag a text; the command line gives "true".
      if (text == "true" || text == "false") {
        return {};
      }
      return shown + ": expected true or false";
  }
  return {};
}

const OptionSpec* spec_of(const CLI::Option& option) {
  for (const auto& spec : OPTIONS) {
    if (option.check_lname(std::string(spec.long_name.substr(2)))) {
      return &spec;
    }
  }
  return nullptr;
}

void append_paragraphs(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty()) {
      out.append(indent).append(line);
    }
    out += '\n';
    start = end + 1;
  }
}

struct HelpEntry {
  std::string names;  // "  -p, --password <PASSWORD>"
  std::string help;
  std::string long_help;
  std::vector<std::string> notes;  // "[env: KYV_MODE]", "[default: pplns]", ...
  std::span<const PossibleValue> possible;
};

std::string render_help(const CLI::App& app, std::string program, bool long_form) {
  std::vector<HelpEntry> entries;
  for (const CLI::Option* option : app.get_options()) {
    const OptionSpec* spec = spec_of(*option);
    if (spec == nullptr) {
      continue;  // help and version, added below
    }
    HelpEntry entry;
    entry.names = spec->short_name.empty() ? "      " : "  " + std::string(spec->short_name) + ", ";
    entry.names += spec->long_name;
    if (!spec->value_name.empty()) {
      entry.names += " <" + std::string(spec->value_name) + ">";
    }
    entry.help = option->get_description();
    entry.long_help = spec->long_help.empty() ? entry.help : std::string(spec->long_help);
    // Only the variable's name is shown, never its value: KYV_PASSWORD is a secret.
    if (!spec->env.empty()) {
      entry.notes.push_back("[env: " + std::string(spec->env) + "]");
    }
    if (!option->get_default_str().empty()) {
      entry.notes.push_back("[default: " + option->get_default_str() + "]");
    }
    if (!spec->possible.empty()) {
      entry.possible = spec->possible;
    }
    if (!spec->alias.empty()) {
      entry.notes.push_back("[aliases: " + std::string(spec->alias) + "]");
    }
    entries.push_back(std::move(entry));
  }
  entries.push_back({"  -h, --help", std::string(HELP_SHORT), std::string(HELP_LONG), {}, {}});
  entries.push_back(
      {"  -V, --version", std::string(VERSION_HELP), std::string(VERSION_HELP), {}, {}});

  std::string out = "Usage: " + program + " [OPTIONS]\n\n" + app.get_description() + "\n\n";
  out += "Options:\n";
  if (long_form) {
    for (const auto& entry : entries) {
      out += entry.names + "\n";
      append_paragraphs(out, entry.long_help, "          ");
      if (!entry.notes.empty() || !entry.possible.empty()) {
        out += '\n';
      }
      for (const auto& note : entry.notes) {
        out += "          " + note + "\n";
      }
      if (!entry.possible.empty()) {
        const bool described = std::any_of(entry.possible.begin(), entry.possible.end(),
                                           [](const PossibleValue& v) { return !v.help.empty(); });
        if (described) {
          out += "          Possible values:\n";
          for (const auto& value : entry.possible) {
            out += "          - " + std::string(value.name);
            if (!value.help.empty()) {
              out += ": " + std::string(value.help);
            }
            out += '\n';
          }
        } else {
          std::string names;
          for (const auto& value : entry.possible) {
            names += (names.empty() ? "" : ", ") + std::string(value.name);
          }
          out += "          [possible values: " + names + "]\n";
        }
      }
      out += '\n';
    }
    out.pop_back();  // no blank line after the last entry
  } else {
    constexpr std::size_t COLUMN = 32;
    for (const auto& entry : entries) {
      std::string line = entry.names;
      if (line.size() + 2 > COLUMN) {
        line += "\n" + std::string(COLUMN, ' ');
      } else {
        line.append(COLUMN - line.size(), ' ');
      }
      line += entry.help;
      for (const auto& note : entry.notes) {
        line += " " + note;
      }
      if (!entry.possible.empty()) {
        std::string names;
        for (const auto& value : entry.possible) {
          names += (names.empty() ? "" : ", ") + std::string(value.name);
        }
        line += " [possible values: " + names + "]";
      }
      out += line + "\n";
    }
  }
  return out;
}

// The program as invoked: the file name part of the first argument.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) {
    return std::string(PROGRAM);
  }
  const std::string& path = args[0];
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(PROGRAM) : name;
}

ParseExit usage_error(const std::string& message) {
  return {2, {}, "error: " + message + "\n\nFor more information, try '--help'.\n"};
}

}  // namespace

std::string_view mode_name(Mode mode) noexcept {
  return mode == Mode::solo ? "solo" : "pplns";
}

std::string_view backend_name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::auto_:
      return "auto";
    case BackendKind::cuda:
      return "cuda";
    case BackendKind::opencl:
      return "opencl";
    case BackendKind::cpu:
      return "cpu";
  }
  return "auto";
}

std::expected<Args, ParseExit> Args::try_parse(const std::vector<std::string>& args) {
  // Text must be text: reject what the parser would otherwise pass on as bytes.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!ipc::is_utf8(args[i])) {
      return std::unexpected(
          usage_error("argument " + std::to_string(i) + " is not valid UTF-8 text"));
    }
  }

  const std::string program = program_name(args);
  // Named as invoked, so that the usage line shows what the user typed.
  CLI::App app{std::string(ABOUT), program};
  app.set_help_flag();
  app.formatter_fn([](const CLI::App* self, std::string name, CLI::AppFormatMode mode) {
    return render_help(*self, std::move(name), mode == CLI::AppFormatMode::All);
  });

  CLI::Option* options[OPTION_COUNT] = {};
  for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
    const OptionSpec& spec = OPTIONS[i];
    CLI::Option* option = spec.rule == Rule::flag ? app.add_flag(std::string(spec.cli_names))
                                                  : app.add_option(std::string(spec.cli_names));
    option->description(std::string(spec.help));
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    if (spec.rule == Rule::flag) {
      option->disable_flag_override();
    } else {
      option->type_name(std::string(spec.value_name));
    }
    if (!spec.default_text.empty()) {
      option->default_str(std::string(spec.default_text));
    }
    option->check(
        CLI::Validator([&spec](std::string& text) { return check_value(spec, text, ""); }, "", ""));
    options[i] = option;
  }
  app.add_flag_callback(
         "-h", [] { throw CLI::CallForHelp(); }, std::string(HELP_SHORT))
      ->trigger_on_parse();
  app.add_flag_callback(
         "--help", [] { throw CLI::CallForAllHelp(); }, std::string(HELP_LONG))
      ->trigger_on_parse();
  app.set_version_flag("-V,--version", std::string(PROGRAM) + " " + std::string(VERSION),
                       std::string(VERSION_HELP))
      ->trigger_on_parse();

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) {
    reversed.pop_back();  // the program name
  }
  try {
    app.parse(reversed);
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(ParseExit{0, app.help("", CLI::AppFormatMode::All), {}});
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ParseExit{0, app.help(), {}});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(ParseExit{0, std::string(version.what()) + "\n", {}});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(error.what()));
  }

  // The variables behind the options the command line left out. They are read through the
  // platform layer rather than the parser's own fallback, which reads the C library's narrow
  // environment: on Windows that is the ANSI code page, not UTF-8, and would garble or lose
  // non-ASCII names. An empty variable counts as unset.
  std::optional<std::string> from_env[OPTION_COUNT];
  for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
    const OptionSpec& spec = OPTIONS[i];
    if (spec.env.empty() || options[i]->count() > 0) {
      continue;
    }
    auto value = platform::get_env(std::string(spec.env));
    if (!value || value->empty()) {
      continue;
    }
    if (!ipc::is_utf8(*value)) {
      return std::unexpected(usage_error("the environment variable " + std::string(spec.env) +
                                         " is not valid UTF-8 text"));
    }
    const std::string problem = check_value(spec, *value, " from " + std::string(spec.env));
    if (!problem.empty()) {
      return std::unexpected(usage_error(std::string(spec.long_name) + ": " + problem));
    }
    from_env[i] = std::move(*value);
  }

  // Every text has passed its rule by now; convert.
  const auto text = [&](Index i) -> std::optional<std::string> {
    if (options[i]->count() > 0 && !options[i]->results().empty()) {
      return options[i]->results().front();
    }
    if (from_env[i]) {
      return from_env[i];
    }
    if (!OPTIONS[i].default_text.empty()) {
      return std::string(OPTIONS[i].default_text);
    }
    return std::nullopt;
  };
  const auto number = [&](Index i) -> std::optional<std::uint64_t> {
    const auto value = text(i);
    return value ? parse_decimal(*value) : std::nullopt;
  };

  Args parsed;
  parsed.mode = text(MODE) == "solo" ? Mode::solo : Mode::pplns;
  parsed.pool = text(POOL);
  parsed.user = text(USER);
  parsed.wallet = text(WALLET);
  parsed.rig = text(RIG);
  parsed.password = text(PASSWORD).value_or(std::string(DEFAULT_PASSWORD));
  const std::string backend = text(BACKEND).value_or("auto");
  parsed.backend = backend == "cuda"     ? BackendKind::cuda
                   : backend == "opencl" ? BackendKind::opencl
                   : backend == "cpu"    ? BackendKind::cpu
                                         : BackendKind::auto_;
  if (const auto id = number(GPU_ID)) {
    parsed.gpu_id = static_cast<std::size_t>(*id);
  }
  if (const auto threads = number(THREADS)) {
    parsed.threads = static_cast<std::size_t>(*threads);
  }
  parsed.intensity = static_cast<std::uint32_t>(number(INTENSITY).value_or(100));
  parsed.stats_interval = number(STATS_INTERVAL).value_or(5);
  parsed.json = options[JSON]->count() > 0;
  parsed.require_gpu = options[REQUIRE_GPU]->count() > 0 || from_env[REQUIRE_GPU] == "true";
  parsed.probe = options[PROBE]->count() > 0;
  return parsed;
}

Args Args::parse(int argc, char** argv) {
  auto parsed = try_parse(platform::command_line(argc, argv));
  if (parsed) {
    return std::move(*parsed);
  }
  platform::write_stdout(parsed.error().out);
  platform::write_stderr(parsed.error().err);
  platform::exit_process(parsed.error().status);
}

}  // namespace miner
