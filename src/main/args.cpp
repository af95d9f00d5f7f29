#include "main/args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <utility>

#include "ipc/ipc.hpp"
#include "main/version.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace miner {

namespace {

constexpr std::string_view ABOUT = "KYV miner - kyvpool";
constexpr std::string_view PROGRAM = "kyv-miner";
// The default pool ignores the password; one character keeps the login well-formed.
constexpr std::string_view DEFAULT_PASSWORD = "x";

enum class Rule { text, enumeration, unsigned_word, ranged, flag };

// One value of an enumerated option: its command-line name, the enumerator it stands for and,
// for a few, a line of help.
struct PossibleValue {
  std::string_view name;
  std::uint8_t code = 0;  // the enumerator's value
  std::string_view help = {};
};

// The one table of each enumeration's names: the option's possible values, the help, the
// conversion of the parsed text and mode_name / backend_name all read it.
constexpr PossibleValue MODES[] = {
    {.name = "pplns", .code = std::to_underlying(Mode::pplns)},
    {.name = "solo", .code = std::to_underlying(Mode::solo)},
};
constexpr PossibleValue BACKENDS[] = {
    {.name = "auto",
     .code = std::to_underlying(BackendKind::auto_),
     .help = "CUDA if possible, otherwise OpenCL, otherwise CPU"},
    {.name = "cuda", .code = std::to_underlying(BackendKind::cuda)},
    {.name = "opencl", .code = std::to_underlying(BackendKind::opencl)},
    {.name = "cpu", .code = std::to_underlying(BackendKind::cpu)},
};

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t WORD_MAX = std::numeric_limits<std::size_t>::max();

// One option of the command. The table is the definition: the CLI11 options are declared from
// it, in its order, and the help is rendered from the CLI11 options plus these texts.
struct OptionSpec {
  std::string_view long_name;        // "--password"; the name options are looked up by
  std::string_view short_name = {};  // "-p"
  std::string_view alias = {};       // "--pass"
  std::string_view value_name = {};  // empty for flags
  std::string_view env = {};
  std::string_view default_text = {};  // empty: none
  Rule rule = Rule::text;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::span<const PossibleValue> possible = {};
  std::string_view help = {};
  std::string_view long_help = {};  // empty: the short one
};

constexpr OptionSpec OPTIONS[] = {
    {.long_name = "--mode",
     .value_name = "MODE",
     .env = "KYV_MODE",
     .default_text = "pplns",
     .rule = Rule::enumeration,
     .possible = MODES,
     .help = "Payout mode. Picks the pool port: pplns 3111, solo 3112"},
    {.long_name = "--pool",
     .value_name = "POOL",
     .env = "KYV_POOL",
     .help = "Pool address (host:port). Overrides --mode when given"},
    {.long_name = "--user",
     .value_name = "USER",
     .env = "KYV_USER",
     .help = "Your KYV address, optionally with a rig name: address.rigname. Required for "
             "mining, but not for `--probe`"},
    {.long_name = "--wallet",
     .value_name = "WALLET",
     .env = "KYV_WALLET",
     .help = "Your KYV address, without a rig name. Use with --rig instead of --user when the "
             "two come from separate places - a container environment, say"},
    {.long_name = "--rig",
     .value_name = "RIG",
     .env = "KYV_WORKER",
     .help = "Rig name, combined with --wallet. Ignored when --user is given"},
    {.long_name = "--password",
     .short_name = "-p",
     .alias = "--pass",
     .value_name = "PASSWORD",
     .env = "KYV_PASSWORD",
     .default_text = DEFAULT_PASSWORD,
     .help = "Password sent with the address when logging in to the pool. kyvpool ignores it; "
             "other pools and proxies may want one"},
    {.long_name = "--backend",
     .value_name = "BACKEND",
     .env = "KYV_BACKEND",
     .default_text = "auto",
     .rule = Rule::enumeration,
     .possible = BACKENDS,
     .help = "Backend: auto = CUDA if possible, else OpenCL, else CPU. In auto the CPU also mines "
             "whatever the GPU cannot (KYVHash on a card whose KYVHash kernel failed its "
             "self-test); with cuda or opencl it mines only if --threads asks it to"},
    {.long_name = "--gpu-id",
     .value_name = "GPU_ID",
     .env = "KYV_GPU_ID",
     .rule = Rule::unsigned_word,
     .max = WORD_MAX,
     .help = "Use only one specific GPU (index into the detected list)"},
    {.long_name = "--threads",
     .value_name = "THREADS",
     .env = "KYV_THREADS",
     .rule = Rule::unsigned_word,
     .max = WORD_MAX,
     .help = "Number of CPU threads (0 = all cores), mining every job. Without the flag a GPU in "
             "--backend auto leaves the CPU idle unless the GPU cannot mine (its KYVHash kernel "
             "failed), and then mines on all cores; with --backend cuda or opencl the CPU does "
             "not mine at all"},
    {.long_name = "--intensity",
     .value_name = "INTENSITY",
     .env = "KYV_INTENSITY",
     .default_text = "100",
     .rule = Rule::ranged,
     .min = 1,
     .max = 100,
     .help = "Intensity 1-100 %. Below 100 the workers idle between passes, which lowers "
             "heat/power draw and keeps the machine usable while mining"},
    {.long_name = "--stats-interval",
     .value_name = "STATS_INTERVAL",
     .default_text = "5",
     .rule = Rule::ranged,
     .min = 1,
     .max = U64_MAX,
     .help = "Seconds between statistics lines",
     .long_help = "Seconds between statistics lines.\n\nBounded below at 1: 0 made the reporter "
                  "`sleep(0)`, i.e. a tight loop that spins a core and re-reads telemetry as "
                  "fast as it can - which on Windows meant starting a PowerShell process per "
                  "iteration."},
    {.long_name = "--json",
     .rule = Rule::flag,
     .help = "Print machine-readable JSON lines on stdout instead of text (the GUI)"},
    {.long_name = "--require-gpu",
     .env = "KYV_REQUIRE_GPU",
     .rule = Rule::flag,
     .help = "Exit instead of falling back to CPU when no GPU is found",
     .long_help = "Exit instead of falling back to CPU when no GPU is found.\n\nFor rented GPU "
                  "machines: a container that quietly mines on CPU is still billed at GPU "
                  "prices, and the only symptom is a hashrate that looks like someone unplugged "
                  "something. Failing makes the host's restart policy or alerting notice."},
    {.long_name = "--probe",
     .rule = Rule::flag,
     .help = "List available hardware and exit (the GUI asks before starting)"},
};
constexpr std::size_t OPTION_COUNT = std::size(OPTIONS);

// The position of an option in OPTIONS by its long name. Evaluated while compiling: a name
// that is not in the table does not build.
consteval std::size_t option_index(std::string_view long_name) {
  for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
    if (OPTIONS[i].long_name == long_name) {
      return i;
    }
  }
  throw "no option of that name";
}

// The enumerator a possible value stands for; `name` has passed the option's rule.
template <typename Enum>
Enum value_named(std::span<const PossibleValue> values, std::string_view name) {
  for (const auto& value : values) {
    if (value.name == name) {
      return static_cast<Enum>(value.code);
    }
  }
  return static_cast<Enum>(values.front().code);
}

template <typename Enum>
std::string_view name_of(std::span<const PossibleValue> values, Enum value) {
  for (const auto& possible : values) {
    if (possible.code == std::to_underlying(value)) {
      return possible.name;
    }
  }
  return values.front().name;
}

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

// The value rule of one option. `source` says where the text came from, so that a bad variable
// is not blamed on the command line.
std::expected<void, std::string> check_value(const OptionSpec& spec, const std::string& text,
                                             std::string_view source) {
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
      return std::unexpected(shown + " [possible values: " + join_possible(spec) + "]");
    case Rule::unsigned_word: {
      const auto value = parse_decimal(text);
      if (!value || *value > spec.max) {
        return std::unexpected(shown + ": not an unsigned whole number in range");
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
          return std::unexpected(shown + ": out of range (expected " + range +
                                 (bounded ? "" : ", at most " + std::to_string(spec.max)) + ")");
        }
        return std::unexpected(shown + ": not a whole number (expected " + range + ")");
      }
      if (*value < spec.min || *value > spec.max) {
        return std::unexpected(shown + ": out of range (expected " + range + ")");
      }
      return {};
    }
    case Rule::flag:
      // Only the variable gives a flag a text; the command line gives "true".
      if (text == "true" || text == "false") {
        return {};
      }
      return std::unexpected(shown + ": expected true or false");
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

// The CLI11 form of an option's names: "-p,--password,--pass".
std::string cli_names(const OptionSpec& spec) {
  std::string names;
  for (const std::string_view name : {spec.short_name, spec.long_name, spec.alias}) {
    if (!name.empty()) {
      names += (names.empty() ? "" : ",") + std::string(name);
    }
  }
  return names;
}

// Text must be text: rejects what the parser would otherwise pass on as bytes.
std::expected<void, ParseExit> check_arguments_are_text(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!text::is_utf8(args[i])) {
      return std::unexpected(
          usage_error("argument " + std::to_string(i) + " is not valid UTF-8 text"));
    }
  }
  return {};
}

// The command as CLI11 sees it: the options of OPTIONS in their order, with their value rules,
// then help and version. Named as invoked, so that the usage line shows what the user typed.
class Command {
 public:
  explicit Command(const std::string& program) : app_{std::string(ABOUT), program} {
    app_.set_help_flag();
    app_.formatter_fn([](const CLI::App* self, std::string name, CLI::AppFormatMode mode) {
      return render_help(*self, std::move(name), mode == CLI::AppFormatMode::All);
    });
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
      options_[i] = declare(OPTIONS[i]);
    }
    app_.add_flag_callback(
            "-h", [] { throw CLI::CallForHelp(); }, std::string(HELP_SHORT))
        ->trigger_on_parse();
    app_.add_flag_callback(
            "--help", [] { throw CLI::CallForAllHelp(); }, std::string(HELP_LONG))
        ->trigger_on_parse();
    app_.set_version_flag("-V,--version", std::string(PROGRAM) + " " + std::string(VERSION),
                          std::string(VERSION_HELP))
        ->trigger_on_parse();
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Parses `args` (program name first). Help and version end parsing with status 0, a text
  // that breaks a rule with a usage error.
  std::expected<void, ParseExit> parse(const std::vector<std::string>& args) {
    // CLI11 takes the arguments last first, without the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) {
      reversed.pop_back();
    }
    try {
      app_.parse(reversed);
    } catch (const CLI::CallForAllHelp&) {
      return std::unexpected(ParseExit{0, app_.help("", CLI::AppFormatMode::All), {}});
    } catch (const CLI::CallForHelp&) {
      return std::unexpected(ParseExit{0, app_.help(), {}});
    } catch (const CLI::CallForVersion& version) {
      return std::unexpected(ParseExit{0, std::string(version.what()) + "\n", {}});
    } catch (const CLI::ParseError& error) {
      return std::unexpected(usage_error(error.what()));
    }
    return {};
  }

  // Whether the command line gave option `i`, and its text when it did.
  [[nodiscard]] bool given(std::size_t i) const { return options_[i]->count() > 0; }
  [[nodiscard]] std::optional<std::string> text(std::size_t i) const {
    if (given(i) && !options_[i]->results().empty()) {
      return options_[i]->results().front();
    }
    return std::nullopt;
  }

 private:
  CLI::Option* declare(const OptionSpec& spec) {
    CLI::Option* option =
        spec.rule == Rule::flag ? app_.add_flag(cli_names(spec)) : app_.add_option(cli_names(spec));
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
    option->check(CLI::Validator(
        [&spec](std::string& text) {
          auto checked = check_value(spec, text, "");
          return checked ? std::string() : std::move(checked).error();  // CLI11: empty passes
        },
        "", ""));
    return option;
  }

  CLI::App app_;
  std::array<CLI::Option*, OPTION_COUNT> options_{};
};

using EnvTexts = std::array<std::optional<std::string>, OPTION_COUNT>;

// The variables behind the options the command line left out. They are read through the
// platform layer rather than the parser's own fallback, which reads the C library's narrow
// environment: on Windows that is the ANSI code page, not UTF-8, and would garble or lose
// non-ASCII names. An empty variable counts as unset.
std::expected<EnvTexts, ParseExit> read_variables(const Command& command) {
  EnvTexts texts;
  for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
    const OptionSpec& spec = OPTIONS[i];
    if (spec.env.empty() || command.given(i)) {
      continue;
    }
    auto value = platform::get_env(std::string(spec.env));
    if (!value || value->empty()) {
      continue;
    }
    if (!text::is_utf8(*value)) {
      return std::unexpected(usage_error("the environment variable " + std::string(spec.env) +
                                         " is not valid UTF-8 text"));
    }
    if (auto checked = check_value(spec, *value, " from " + std::string(spec.env)); !checked) {
      return std::unexpected(usage_error(std::string(spec.long_name) + ": " + checked.error()));
    }
    texts[i] = std::move(*value);
  }
  return texts;
}

// Each option's text, by name: the command line's, else its variable's, else its default.
// Every text has passed its rule by the time one is read.
class Texts {
 public:
  Texts(const Command& command, EnvTexts env) : command_(command), env_(std::move(env)) {}

  [[nodiscard]] std::optional<std::string> text(std::size_t i) const {
    if (auto given = command_.text(i)) {
      return given;
    }
    if (env_[i]) {
      return env_[i];
    }
    if (!OPTIONS[i].default_text.empty()) {
      return std::string(OPTIONS[i].default_text);
    }
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::uint64_t> number(std::size_t i) const {
    const auto value = text(i);
    return value ? parse_decimal(*value) : std::nullopt;
  }
  // A flag counts when the command line gives it, or its variable says "true".
  [[nodiscard]] bool flag(std::size_t i) const { return command_.given(i) || env_[i] == "true"; }

 private:
  const Command& command_;
  EnvTexts env_;
};

Args convert(const Texts& texts) {
  Args parsed;
  parsed.mode = value_named<Mode>(MODES, texts.text(option_index("--mode")).value_or(""));
  parsed.pool = texts.text(option_index("--pool"));
  parsed.user = texts.text(option_index("--user"));
  parsed.wallet = texts.text(option_index("--wallet"));
  parsed.rig = texts.text(option_index("--rig"));
  parsed.password = texts.text(option_index("--password")).value_or(std::string(DEFAULT_PASSWORD));
  parsed.backend =
      value_named<BackendKind>(BACKENDS, texts.text(option_index("--backend")).value_or(""));
  if (const auto id = texts.number(option_index("--gpu-id"))) {
    parsed.gpu_id = static_cast<std::size_t>(*id);
  }
  if (const auto threads = texts.number(option_index("--threads"))) {
    parsed.threads = static_cast<std::size_t>(*threads);
  }
  parsed.intensity =
      static_cast<std::uint32_t>(texts.number(option_index("--intensity")).value_or(100));
  parsed.stats_interval = texts.number(option_index("--stats-interval")).value_or(5);
  parsed.json = texts.flag(option_index("--json"));
  parsed.require_gpu = texts.flag(option_index("--require-gpu"));
  parsed.probe = texts.flag(option_index("--probe"));
  return parsed;
}

}  // namespace

std::string_view mode_name(Mode mode) noexcept {
  return name_of(MODES, mode);
}

std::string_view backend_name(BackendKind kind) noexcept {
  return name_of(BACKENDS, kind);
}

std::expected<Args, ParseExit> Args::try_parse(const std::vector<std::string>& args) {
  if (auto text = check_arguments_are_text(args); !text) {
    return std::unexpected(std::move(text).error());
  }
  Command command(program_name(args));
  if (auto parsed = command.parse(args); !parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  auto env = read_variables(command);
  if (!env) {
    return std::unexpected(std::move(env).error());
  }
  return convert(Texts(command, std::move(*env)));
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
