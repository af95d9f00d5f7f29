// The command line: every option from the command line and from its variable, the value rules,
// usage errors with status 2, and the help and version output.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "main/args.hpp"
#include "platform/process.hpp"

namespace {

using miner::Args;
using miner::BackendKind;
using miner::Mode;

// A name that a case sets has to stand in this list, or clear() would leave it in the process
// environment for the cases after it. That is why names the parser is expected to ignore, such as
// KYV_RIG and KYV_JSON, are listed next to those it reads.
const char* const ALL_VARIABLES[] = {
    "KYV_MODE",        "KYV_POOL",           "KYV_USER",   "KYV_WALLET",  "KYV_WORKER",
    "KYV_PASSWORD",    "KYV_BACKEND",        "KYV_GPU_ID", "KYV_THREADS", "KYV_INTENSITY",
    "KYV_REQUIRE_GPU", "KYV_STATS_INTERVAL", "KYV_JSON",   "KYV_PROBE",   "KYV_RIG"};

// Runs each case in an environment holding only the case's KYV_ variables.
class ArgsTest : public ::testing::Test {
 protected:
  // Values inherited from the shell that started the tests would otherwise change the result of a
  // case that expects defaults.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  // Returns void because the ASSERT_ macros of GoogleTest work only in functions without a return
  // value. A failed unset leaves this function at once, so the names after it stay set; the
  // calling code runs on with the failure recorded.
  static void clear() {
    for (const char* name : ALL_VARIABLES) {
      ASSERT_TRUE(platform::unset_env(name));
    }
  }

  // Sets the variables for one parse and takes them away again before returning, so a loop can
  // call it case after case without one case's values reaching the next. The environment belongs
  // to the whole process, so two of these calls must not run at the same time in different
  // threads.
  static std::expected<Args, miner::ParseExit> parse(
      std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
    clear();
    for (const auto& [name, value] : env) {
      // EXPECT rather than ASSERT, because this function returns a value and a fatal assertion
      // would not compile here.
      EXPECT_TRUE(platform::set_env(name, value));
    }
    // The parser takes the first element as the program's name. The caller's own arguments
    // therefore start at index 1: in {"--user", "a\xFFz"} the bad text ends up at index 2, which
    // is the "argument 2" that the usage error has to name.
    argv.insert(argv.begin(), "kyv-miner");
    auto result = Args::try_parse(argv);
    clear();
    return result;
  }
};

// Compares the fields by hand, so a field added to Args must be added here too, or a wrong value
// in it would go unnoticed. A mismatch gives a plain false, and the failure output then shows the
// name of the case but not the field.
bool same(const Args& a, const Args& b) {
  return a.mode == b.mode && a.pool == b.pool && a.user == b.user && a.wallet == b.wallet &&
         a.rig == b.rig && a.password == b.password && a.backend == b.backend &&
         a.gpu_id == b.gpu_id && a.threads == b.threads && a.intensity == b.intensity &&
         a.stats_interval == b.stats_interval && a.json == b.json &&
         a.require_gpu == b.require_gpu && a.probe == b.probe;
}

// Builds an expected result from a default Args, so that a case spells out just what its input
// changes. The password is set to "x" because that is what a parse without a password must give;
// it is set before `change` runs, so the password cases can still replace it.
template <typename F>
Args with(F change) {
  Args args;
  args.password = "x";
  change(args);
  return args;
}

// The cases without a change, with([](Args&) {}), expect exactly the defaults. They serve both for
// inputs that spell out a default, such as --mode=pplns, and for inputs that must have no effect,
// such as empty variables.
TEST_F(ArgsTest, EachOptionFromTheCommandLineAndFromItsVariable) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    Args expected;
  } cases[] = {
      {"defaults", {}, {}, with([](Args&) {})},
      {"mode", {"--mode", "solo"}, {}, with([](Args& a) { a.mode = Mode::solo; })},
      {"mode env", {}, {{"KYV_MODE", "solo"}}, with([](Args& a) { a.mode = Mode::solo; })},
      {"mode =", {"--mode=pplns"}, {}, with([](Args&) {})},
      {"pool", {"--pool", "h:1"}, {}, with([](Args& a) { a.pool = "h:1"; })},
      {"pool env", {}, {{"KYV_POOL", "10.0.0.1:3112"}}, with([](Args& a) {
         a.pool = "10.0.0.1:3112";
       })},
      {"user", {"--user", "kyv1abc.rig"}, {}, with([](Args& a) { a.user = "kyv1abc.rig"; })},
      {"user env", {}, {{"KYV_USER", "kyv1abc"}}, with([](Args& a) { a.user = "kyv1abc"; })},
      {"wallet", {"--wallet", "w"}, {}, with([](Args& a) { a.wallet = "w"; })},
      {"wallet env", {}, {{"KYV_WALLET", "w"}}, with([](Args& a) { a.wallet = "w"; })},
      {"rig", {"--rig", "r1"}, {}, with([](Args& a) { a.rig = "r1"; })},
      // The rig's variable is KYV_WORKER; a KYV_RIG means nothing.
      {"rig env", {}, {{"KYV_WORKER", "r2"}, {"KYV_RIG", "no"}}, with([](Args& a) {
         // Both variables are set on purpose: if KYV_RIG were read, the rig would come out as "no"
         // instead of "r2".
         a.rig = "r2";
       })},
      {"text unchanged", {"--user", " spaced out "}, {}, with([](Args& a) {
         // Text options are not trimmed, so the leading and the trailing space must both survive.
         a.user = " spaced out ";
       })},
      {"password", {"--password", "s3"}, {}, with([](Args& a) { a.password = "s3"; })},
      {"password alias", {"--pass", "s3"}, {}, with([](Args& a) { a.password = "s3"; })},
      {"password short", {"-p", "s3"}, {}, with([](Args& a) { a.password = "s3"; })},
      {"password attached", {"-ps3"}, {}, with([](Args& a) { a.password = "s3"; })},
      {"password env", {}, {{"KYV_PASSWORD", "s4"}}, with([](Args& a) { a.password = "s4"; })},
      {"backend cuda", {"--backend", "cuda"}, {}, with([](Args& a) {
         a.backend = BackendKind::cuda;
       })},
      {"backend cpu", {"--backend", "cpu"}, {}, with([](Args& a) {
         a.backend = BackendKind::cpu;
       })},
      {"backend env", {}, {{"KYV_BACKEND", "opencl"}}, with([](Args& a) {
         a.backend = BackendKind::opencl;
       })},
      {"gpu id", {"--gpu-id", "3"}, {}, with([](Args& a) { a.gpu_id = 3; })},
      {"gpu id env", {}, {{"KYV_GPU_ID", "0"}}, with([](Args& a) { a.gpu_id = 0; })},
      {"threads", {"--threads", "0"}, {}, with([](Args& a) { a.threads = 0; })},
      {"threads env", {}, {{"KYV_THREADS", "12"}}, with([](Args& a) { a.threads = 12; })},
      {"intensity low", {"--intensity", "1"}, {}, with([](Args& a) { a.intensity = 1; })},
      {"intensity high", {"--intensity", "100"}, {}, with([](Args& a) { a.intensity = 100; })},
      {"intensity env", {}, {{"KYV_INTENSITY", "50"}}, with([](Args& a) { a.intensity = 50; })},
      {"stats interval", {"--stats-interval", "18446744073709551615"}, {}, with([](Args& a) {
         // This is 2^64 - 1, the largest value of an unsigned 64-bit number. The usage error cases
         // try the next number, 18446744073709551616, which must be refused, so the two together
         // pin the upper limit.
         a.stats_interval = 18446744073709551615ULL;
       })},
      // These three options have no variable.
      {"no variables",
       {},
       {{"KYV_STATS_INTERVAL", "0"}, {"KYV_JSON", "true"}, {"KYV_PROBE", "true"}},
       with([](Args&) {})},
      {"json", {"--json"}, {}, with([](Args& a) { a.json = true; })},
      {"probe", {"--probe"}, {}, with([](Args& a) { a.probe = true; })},
      {"require gpu", {"--require-gpu"}, {}, with([](Args& a) { a.require_gpu = true; })},
      {"require gpu env true", {}, {{"KYV_REQUIRE_GPU", "true"}}, with([](Args& a) {
         // The variable of a flag needs a value, unlike the flag itself. Only the words true and
         // false are tried as good values here; "yes" and "1" are among the usage errors.
         a.require_gpu = true;
       })},
      {"require gpu env false", {}, {{"KYV_REQUIRE_GPU", "false"}}, with([](Args&) {})},
      // The command line wins over the variable, even over a variable that would be refused.
      {"cli wins", {"--mode", "pplns"}, {{"KYV_MODE", "solo"}}, with([](Args&) {})},
      {"cli wins over bad", {"--intensity", "50"}, {{"KYV_INTENSITY", "0"}}, with([](Args& a) {
         // KYV_INTENSITY=0 is an error when it is used, as the usage error cases show. Getting 50
         // without an error proves that the variable's value is not checked once the option is
         // given.
         a.intensity = 50;
       })},
      // A variable behind an option given on the command line is not even looked at.
      {"unused bad variable",
       {"--wallet", "w"},
       {{"KYV_WALLET", "w\xED\xA0\x80"}},
       with([](Args& a) { a.wallet = "w"; })},
      // An empty variable counts as unset.
      {"empty variables",
       {},
       {{"KYV_POOL", ""}, {"KYV_INTENSITY", ""}, {"KYV_MODE", ""}},
       with([](Args&) {})},
      {"cli flag wins", {"--require-gpu"}, {{"KYV_REQUIRE_GPU", "false"}}, with([](Args& a) {
         // The flag can only switch the setting on, so a variable saying false must not cancel it.
         a.require_gpu = true;
       })},
      {"everything",
       {"--mode",      "solo",      "--pool",
        "p:1",         "--user",    "u",
        "--wallet",    "w",         "--rig",
        "r",           "-p",        "pw",
        "--backend",   "opencl",    "--gpu-id",
        "1",           "--threads", "2",
        "--intensity", "75",        "--stats-interval",
        "9",           "--json",    "--require-gpu",
        "--probe"},
       {},
       with([](Args& a) {
         // The five texts differ from one another, and so do the four numbers, so a value stored
         // in the wrong field of the same kind makes the comparison fail.
         a.mode = Mode::solo;
         a.pool = "p:1";
         a.user = "u";
         a.wallet = "w";
         a.rig = "r";
         a.password = "pw";
         a.backend = BackendKind::opencl;
         a.gpu_id = 1;
         a.threads = 2;
         a.intensity = 75;
         a.stats_interval = 9;
         // These three flags share one value and could be mixed up unseen here; the cases that
         // give a single flag tell them apart.
         a.json = a.require_gpu = a.probe = true;
       })},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.argv, c.env);
    // A failed parse has to end the test, since *parsed on the next line is undefined without a
    // value. Reading error() in the message is fine because GoogleTest evaluates the streamed part
    // only when the assertion fails.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().err;
    EXPECT_TRUE(same(*parsed, c.expected)) << c.name;
  }
}

// The cases cover values out of range, malformed values, repeated options, unknown or incomplete
// arguments and text that is not UTF-8. A bad value from a variable must produce a message naming
// that variable, so the user knows where to look.
TEST_F(ArgsTest, UsageErrorsEndWithStatusTwoAndAClearMessage) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    // Pieces that must each occur somewhere in the message, in whatever order. The wording between
    // them is free to change: for --intensity 101 the test needs "--intensity", "'101'" and "from
    // 1 to 100", not one fixed sentence.
    std::vector<std::string> message_parts;
  } cases[] = {
      {"intensity 0", {"--intensity", "0"}, {}, {"--intensity", "'0'", "from 1 to 100"}},
      {"intensity 101", {"--intensity", "101"}, {}, {"--intensity", "'101'", "from 1 to 100"}},
      {"intensity text", {"--intensity", "high"}, {}, {"--intensity", "'high'", "whole number"}},
      {"intensity negative", {"--intensity=-5"}, {}, {"--intensity", "'-5'"}},
      {"intensity env", {}, {{"KYV_INTENSITY", "0"}}, {"--intensity", "'0'", "KYV_INTENSITY"}},
      {"stats interval 0", {"--stats-interval", "0"}, {}, {"--stats-interval", "at least 1"}},
      {"stats interval above 64 bits",
       {"--stats-interval", "18446744073709551616"},
       {},
       {"--stats-interval", "out of range", "at most 18446744073709551615"}},
      {"intensity above 64 bits",
       {"--intensity", "99999999999999999999"},
       {},
       {"--intensity", "out of range (expected from 1 to 100)"}},
      {"mode case", {"--mode", "SOLO"}, {}, {"--mode", "'SOLO'", "pplns, solo"}},
      {"mode env", {}, {{"KYV_MODE", "Solo"}}, {"'Solo'", "KYV_MODE", "pplns, solo"}},
      {"backend case",
       {"--backend", "CUDA"},
       {},
       {"--backend", "'CUDA'", "auto, cuda, opencl, cpu"}},
      {"backend env", {}, {{"KYV_BACKEND", "gpu"}}, {"'gpu'", "KYV_BACKEND"}},
      {"gpu id negative", {"--gpu-id", "-1"}, {}, {"--gpu-id"}},
      {"gpu id hex", {"--gpu-id", "0x10"}, {}, {"--gpu-id", "'0x10'"}},
      {"gpu id plus", {"--gpu-id", "+1"}, {}, {"--gpu-id", "'+1'"}},
      {"gpu id too big", {"--gpu-id", "18446744073709551616"}, {}, {"--gpu-id"}},
      {"threads fraction", {"--threads", "1.5"}, {}, {"--threads", "'1.5'"}},
      {"threads env", {}, {{"KYV_THREADS", "four"}}, {"'four'", "KYV_THREADS"}},
      {"require gpu yes",
       {},
       {{"KYV_REQUIRE_GPU", "yes"}},
       {"'yes'", "KYV_REQUIRE_GPU", "true or false"}},
      {"require gpu 1", {}, {{"KYV_REQUIRE_GPU", "1"}}, {"'1'", "KYV_REQUIRE_GPU"}},
      {"flag with value", {"--json=false"}, {}, {"json"}},
      {"password twice", {"--password", "a", "--pass", "b"}, {}, {"--password"}},
      {"short and long", {"-p", "a", "--password", "b"}, {}, {"--password"}},
      {"option twice", {"--mode", "solo", "--mode", "pplns"}, {}, {"--mode"}},
      {"flag twice", {"--json", "--json"}, {}, {"--json"}},
      {"unknown option", {"--hashrate", "5"}, {}, {"--hashrate"}},
      {"positional", {"extra"}, {}, {"extra"}},
      {"missing value", {"--pool"}, {}, {"--pool"}},
      {"bad utf-8 argument", {"--user", "a\xFFz"}, {}, {"argument 2", "UTF-8"}},
      // A lone surrogate: not UTF-8, yet a value that a Windows variable can hold too.
      {"bad utf-8 variable", {}, {{"KYV_WALLET", "w\xED\xA0\x80"}}, {"KYV_WALLET", "UTF-8"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.argv, c.env);
    // Fatal, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().status, 2) << c.name;
    // A usage error leaves the text for standard output empty, so a program reading that output
    // does not find an error message in it.
    EXPECT_TRUE(parsed.error().out.empty()) << c.name;
    const std::string& err = parsed.error().err;
    EXPECT_TRUE(err.starts_with("error: ")) << c.name << ": " << err;
    // Whatever the error is, the message must point the user to --help.
    EXPECT_NE(err.find("--help"), std::string::npos) << c.name << ": " << err;
    for (const auto& part : c.message_parts) {
      EXPECT_NE(err.find(part), std::string::npos) << c.name << ": '" << part << "' in " << err;
    }
  }
}

// The variable holds a good 50 while the command line holds the bad 0. A message that named
// KYV_INTENSITY just because it is set would send the user to the wrong place.
TEST_F(ArgsTest, AGoodVariableIsNotBlamedForABadCommandLine) {
  const auto parsed = parse({"--intensity", "0"}, {{"KYV_INTENSITY", "50"}});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().err.find("KYV_INTENSITY"), std::string::npos) << parsed.error().err;
}

TEST_F(ArgsTest, VersionPrintsTheVersionAndEndsWithZero) {
  for (const char* flag : {"-V", "--version"}) {
    // Version and help come first, even before a bad value later on the line.
    const auto parsed = parse({flag, "--intensity", "0"});
    // A request for the version also comes back on the error side of the result, because the
    // program is to end instead of mining. Status 0 and the text in `out` tell it apart from a
    // usage error.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 0);
    // KYV_VERSION must be a macro that expands to a string literal, since the compiler joins it
    // with the literals on both sides.
    EXPECT_EQ(parsed.error().out, "kyv-miner " KYV_VERSION "\n");
    EXPECT_EQ(parsed.error().err, "");
  }
}

// The texts of the options whose help reads the same in the short and the long form.
// --stats-interval and --require-gpu are left out because their wording differs between the two;
// the two lists below hold it.
const char* const SHORT_HELPS[] = {
    "Payout mode. Picks the pool port: pplns 3111, solo 3112",
    "Pool address (host:port). Overrides --mode when given",
    "Your KYV address, optionally with a rig name: address.rigname. Required for mining, but not "
    "for `--probe`",
    "Your KYV address, without a rig name. Use with --rig instead of --user when the two come from "
    "separate places - a container environment, say",
    "Rig name, combined with --wallet. Ignored when --user is given",
    "Password sent with the address when logging in to the pool. kyvpool ignores it; other pools "
    "and proxies may want one",
    "Backend: auto = CUDA if possible, else OpenCL, else CPU. In auto the CPU also mines whatever "
    "the GPU cannot (KYVHash on a card whose KYVHash kernel failed its self-test); with cuda or "
    "opencl it mines only if --threads asks it to",
    "Use only one specific GPU (index into the detected list)",
    "Number of CPU threads (0 = all cores), mining every job. Without the flag a GPU in --backend "
    "auto leaves the CPU idle unless the GPU cannot mine (its KYVHash kernel failed), and then "
    "mines on all cores; with --backend cuda or opencl the CPU does not mine at all",
    "Intensity 1-100 %. Below 100 the workers idle between passes, which lowers heat/power draw "
    "and keeps the machine usable while mining",
    "Print machine-readable JSON lines on stdout instead of text (the GUI)",
    "List available hardware and exit (the GUI asks before starting)",
};
// The same sentences open the long help of these two options, but with a full stop. They are
// therefore looked for without it, and in the short help alone.
const char* const SHORT_ONLY[] = {
    "Seconds between statistics lines",
    "Exit instead of falling back to CPU when no GPU is found",
};
// Each entry is one paragraph, which the long help must print on a single line and the short help
// must not contain. The first sentences keep their full stop, so the short form without it does
// not count as a match.
const char* const LONG_PARAGRAPHS[] = {
    "Seconds between statistics lines.",
    "Bounded below at 1: 0 made the reporter `sleep(0)`, i.e. a tight loop that spins a core and "
    "re-reads telemetry as fast as it can - which on Windows meant starting a PowerShell process "
    "per iteration.",
    "Exit instead of falling back to CPU when no GPU is found.",
    "For rented GPU machines: a container that quietly mines on CPU is still billed at GPU prices, "
    "and the only symptom is a hashrate that looks like someone unplugged something. Failing "
    "makes the host's restart policy or alerting notice.",
};

// True when `text` appears as a whole line of `help` after leading spaces (texts are never
// wrapped), or, for the one-line form, as the start of an entry's help column.
bool has_text(const std::string& help, const std::string& text, bool whole_line) {
  std::size_t at = 0;
  // `text` must not be empty: the search position moves on by the length of the text, so an empty
  // one would leave the loop standing still.
  while ((at = help.find(text, at)) != std::string::npos) {
    // A match at position 0 has no character before it; testing `at > 0` first keeps the index
    // from wrapping around.
    const bool starts = at > 0 && help[at - 1] == ' ';
    const std::size_t end = at + text.size();
    // The one-line form also accepts a space, because more can follow the text on the same line.
    // "Seconds between statistics lines" followed by a full stop is refused in both forms.
    const bool ends = end == help.size() || help[end] == '\n' || (!whole_line && help[end] == ' ');
    if (starts && ends) {
      return true;
    }
    // A rejected match does not end the search, as the same words may occur earlier inside a
    // longer sentence.
    at = end;
  }
  return false;
}

TEST_F(ArgsTest, HelpShowsTheQuotedTextsTheVariablesAndTheDefaults) {
  // The password variable holds a striking value, so that printing a variable's content anywhere
  // in the help would be found by a plain search.
  const auto long_help = parse({"--help"}, {{"KYV_PASSWORD", "hunter2-secret"}});
  const auto short_help = parse({"-h"}, {{"KYV_PASSWORD", "hunter2-secret"}});
  ASSERT_FALSE(long_help);
  ASSERT_FALSE(short_help);
  EXPECT_EQ(long_help.error().status, 0);
  EXPECT_EQ(short_help.error().status, 0);
  const std::string& full = long_help.error().out;
  const std::string& brief = short_help.error().out;

  for (const std::string& help : {full, brief}) {
    EXPECT_TRUE(help.starts_with("Usage: kyv-miner [OPTIONS]\n\nKYV miner - kyvpool\n")) << help;
    // Variables by name, never by value.
    EXPECT_EQ(help.find("hunter2-secret"), std::string::npos);
    // The eleven variables that the parser reads. The environment sets just KYV_PASSWORD here, so
    // the names must appear whether or not a variable is set.
    for (const char* name :
         {"KYV_MODE", "KYV_POOL", "KYV_USER", "KYV_WALLET", "KYV_WORKER", "KYV_PASSWORD",
          "KYV_BACKEND", "KYV_GPU_ID", "KYV_THREADS", "KYV_INTENSITY", "KYV_REQUIRE_GPU"}) {
      EXPECT_NE(help.find("[env: " + std::string(name) + "]"), std::string::npos) << name;
    }
    for (const char* shown : {"--mode <MODE>",
                              "--pool <POOL>",
                              "--user <USER>",
                              "--wallet <WALLET>",
                              "--rig <RIG>",
                              "-p, --password <PASSWORD>",
                              "--backend <BACKEND>",
                              "--gpu-id <GPU_ID>",
                              "--threads <THREADS>",
                              "--intensity <INTENSITY>",
                              "--stats-interval <STATS_INTERVAL>",
                              "--json",
                              "--require-gpu",
                              "--probe",
                              "-h, --help",
                              "-V, --version",
                              "[aliases: --pass]",
                              "[default: pplns]",
                              "[default: auto]",
                              "[default: 100]",
                              "[default: 5]"}) {
      EXPECT_NE(help.find(shown), std::string::npos) << shown;
    }
    for (const char* text : SHORT_HELPS) {
      EXPECT_TRUE(has_text(help, text, &help == &full)) << text;
    }
  }
  // The options appear in the order of the table.
  std::size_t last = 0;
  for (const char* name :
       {"--mode", "--pool", "--user", "--wallet", "--rig", "--password", "--backend", "--gpu-id",
        "--threads", "--intensity", "--stats-interval", "--json", "--require-gpu", "--probe"}) {
    // Each search starts one character past the previous hit. That keeps the names in order, and
    // it also moves on after a rejected hit instead of finding it again.
    std::size_t at = last;
    // A hit counts only when the name ends there. `at` is the space before the name, so for
    // "--mode", six characters long, the character checked is at + 7; a letter or a hyphen there
    // would mean a longer option, and the search goes on.
    do {
      at = full.find(std::string(" ") + name, at + 1);
      ASSERT_NE(at, std::string::npos) << name;
    } while (full[at + 1 + std::string_view(name).size()] != ' ' &&
             full[at + 1 + std::string_view(name).size()] != '\n');
    last = at;
  }

  for (const char* text : LONG_PARAGRAPHS) {
    EXPECT_TRUE(has_text(full, text, true)) << text;
    // Absence is tested with the looser form of the match, which makes it the stricter check: the
    // paragraph may not occur at the end of a line nor with more text behind it.
    EXPECT_FALSE(has_text(brief, text, false)) << text;
  }
  for (const char* text : SHORT_ONLY) {
    EXPECT_TRUE(has_text(brief, text, false)) << text;
  }
  // Paragraphs of a long help are separated by an empty line.
  EXPECT_NE(full.find("Exit instead of falling back to CPU when no GPU is found.\n\n          For "
                      "rented GPU machines"),
            std::string::npos);
  EXPECT_NE(brief.find("[possible values: pplns, solo]"), std::string::npos);
  EXPECT_NE(brief.find("[possible values: auto, cuda, opencl, cpu]"), std::string::npos);
  EXPECT_NE(full.find("[possible values: pplns, solo]"), std::string::npos);
  // For the backend the long help explains the values in a list, where the short help has just
  // their names in brackets; the entry for auto stands for that list here.
  EXPECT_NE(full.find("- auto: CUDA if possible, otherwise OpenCL, otherwise CPU\n"),
            std::string::npos);
}

TEST_F(ArgsTest, HelpNamesTheProgramAsInvokedAndWinsOverJson) {
  clear();
  // Calls the parser directly, because parse() would put its own program name in front. The usage
  // line must show the last part of the path, "miner-x". --json comes before --help, yet the
  // result must still be the plain help text with status 0.
  const auto parsed = Args::try_parse({"/opt/kyv/bin/miner-x", "--json", "--help"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().status, 0);
  EXPECT_TRUE(parsed.error().out.starts_with("Usage: miner-x [OPTIONS]\n"));
}

// Needs neither arguments nor environment, so it does without the fixture. The expected names are
// the spellings that --mode and --backend accept on the command line.
TEST(ValueNames, EnumerationsHaveTheirCommandLineNames) {
  EXPECT_EQ(miner::mode_name(Mode::pplns), "pplns");
  EXPECT_EQ(miner::mode_name(Mode::solo), "solo");
  // The enumerator ends in an underscore because auto is a C++ keyword; the name shown to the user
  // must not carry it.
  EXPECT_EQ(miner::backend_name(BackendKind::auto_), "auto");
  EXPECT_EQ(miner::backend_name(BackendKind::cuda), "cuda");
  EXPECT_EQ(miner::backend_name(BackendKind::opencl), "opencl");
  EXPECT_EQ(miner::backend_name(BackendKind::cpu), "cpu");
}

}  // namespace
