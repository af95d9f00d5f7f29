// The host core's pure parts: start options and the miner's command line, the address check,
// output lines to page events, the probe's choice of line and the line splitting of the
// child-process facility.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/files.hpp"
#include "probe.hpp"
#include "relay.hpp"
#include "start_options.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace {

using nlohmann::json;

// Shortest length AddressCheck accepts behind a leading 1; with one byte fewer, arguments_for()
// would fail on the default options.
const std::string ADDRESS_1 = "1" + std::string(25, 'A');  // 26 bytes of the alphabet

// Starts from a valid object and overwrites or adds the keys in `changes`. A null in `changes` is
// stored as a null value and does not remove its key, so a test for a missing field has to erase
// the key itself. Intensity is left out on purpose of the defaults: a test that names none
// exercises the fallback.
json options(json changes = json::object()) {
  json opts = {{"address", ADDRESS_1},
               {"rig", "rig1"},
               {"mode", "pplns"},
               {"pool", ""},
               {"hardware", "gpu"}};
  opts.update(changes);
  return opts;
}

// Runs decode, address check and argument building in that order, for options that are expected to
// pass the first two. It uses EXPECT because ASSERT cannot be used in a function that returns a
// value. check_control_characters() is not part of this path and has its own test below.
// "pool.example" is the host that appears when the pool field is empty.
std::vector<std::string> arguments_for(const json& opts) {
  auto decoded = gui::decode_start_options(opts);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  auto address = gui::check_address(decoded->address);
  EXPECT_TRUE(address.has_value()) << address.error();
  return gui::miner_arguments(*decoded, *address, "pool.example");
}

TEST(StartOptions, ArgumentLists) {
  // With an empty pool the default host gets port 3111 for pplns, and with no intensity given the
  // argument is 100. The two-word options occupy two elements, so the value of --user sits at
  // index 2, that of --backend at 7 and that of --intensity at 9; the table further down relies on
  // these places.
  const std::vector<std::string> automatic = {"--pool=pool.example:3111",
                                              "--user",
                                              ADDRESS_1 + ".rig1",
                                              "--json",
                                              "--stats-interval",
                                              "3",
                                              "--backend",
                                              "auto",
                                              "--intensity",
                                              "100"};
  EXPECT_EQ(arguments_for(options()), automatic);

  // Solo with an empty pool selects port 3112, and a rig of nothing but white space becomes "gui".
  // The cpu backend also inserts "--threads", "0" before the intensity, which makes the list 12
  // long and moves the intensity value from index 9 to 11.
  const std::vector<std::string> cpu = {"--pool=pool.example:3112",
                                        "--user",
                                        ADDRESS_1 + ".gui",
                                        "--json",
                                        "--stats-interval",
                                        "3",
                                        "--backend",
                                        "cpu",
                                        "--threads",
                                        "0",
                                        "--intensity",
                                        "55"};
  EXPECT_EQ(arguments_for(options(
                {{"hardware", "cpu"}, {"mode", "solo"}, {"rig", "  \t "}, {"intensity", 55}})),
            cpu);

  // One change to the default options and the single argument it should affect, found by its index
  // in the 10-element list.
  struct Case {
    json changes;
    std::size_t index;
    std::string expected;
  };
  // Mode and hardware are compared exactly: "Solo" and " solo" still get the pplns port, "CPU"
  // still gives auto. A pool that is not empty is trimmed and used as it stands, with no port
  // added and the mode ignored. Being joined to --pool= in one element, a pool such as "--help"
  // stays a value. Intensity is clamped to 1 to 100, so 0 gives 1 and 250 gives 100, and null
  // counts as not given.
  const Case cases[] = {
      {{{"address", "  \t" + ADDRESS_1 + "\n "}}, 2, ADDRESS_1 + ".rig1"},
      {{{"rig", "  my rig  "}}, 2, ADDRESS_1 + ".my rig"},
      {{{"mode", "Solo"}}, 0, "--pool=pool.example:3111"},
      {{{"mode", " solo"}}, 0, "--pool=pool.example:3111"},
      {{{"pool", "  -x.example:1 "}, {"mode", "solo"}}, 0, "--pool=-x.example:1"},
      {{{"pool", "--help"}}, 0, "--pool=--help"},
      {{{"hardware", "CPU"}}, 7, "auto"},
      {{{"hardware", ""}}, 7, "auto"},
      {{{"intensity", nullptr}}, 9, "100"},
      {{{"intensity", 0}}, 9, "1"},
      {{{"intensity", 250}}, 9, "100"},
      {{{"intensity", 100}}, 9, "100"},
  };
  for (const Case& c : cases) {
    const auto args = arguments_for(options(c.changes));
    // Must stop the test here, since the next line indexes the list.
    ASSERT_GT(args.size(), c.index) << c.changes.dump();
    EXPECT_EQ(args[c.index], c.expected) << c.changes.dump();
    // contains() has to come first: operator[] on a const json may not be used with a key that is
    // absent.
    EXPECT_EQ(args.size(),
              c.changes.contains("hardware") && c.changes["hardware"] == "cpu" ? 12u : 10u);
  }
}

TEST(StartOptions, DecodingForms) {
  // The array form lists address, rig, mode, pool, hardware and intensity in that order. A null in
  // the last place leaves the intensity unset.
  const auto array =
      gui::decode_start_options(json::array({ADDRESS_1, "r", "solo", "", "cpu", nullptr}));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->mode, "solo");
  EXPECT_FALSE(array->intensity.has_value());

  struct Case {
    json value;
    std::string error;
  };
  // An array needs exactly six elements, even though an object may omit the intensity. Missing
  // fields are reported in field order: the empty object names `address`, one with an address
  // names `rig`. For the intensity, a number that is no integer is an invalid type, while an
  // integer out of range is an invalid value; 4294967296 is 2^32, one past the largest u32.
  const Case cases[] = {
      {json::array({ADDRESS_1, "r", "solo", "", "cpu"}),
       "invalid length 5, expected struct StartOptions with 6 elements"},
      {json::array({ADDRESS_1, "r", "solo", "", "cpu", 1, 2}),
       "invalid length 7, expected struct StartOptions with 6 elements"},
      {"x", "invalid type: string \"x\", expected struct StartOptions"},
      {nullptr, "invalid type: null, expected struct StartOptions"},
      {json{{"address", "a"}}, "missing field `rig`"},
      {json::object(), "missing field `address`"},
      {options({{"rig", nullptr}}), "field `rig`: invalid type: null, expected a string"},
      // The array form names its fields by their place.
      {json::array({ADDRESS_1, "r", "solo", "", true, nullptr}),
       "field `hardware`: invalid type: boolean `true`, expected a string"},
      {options({{"pool", 5}}), "field `pool`: invalid type: integer `5`, expected a string"},
      {options({{"intensity", 55.5}}),
       "field `intensity`: invalid type: floating point `55.5`, expected u32"},
      {options({{"intensity", -5}}),
       "field `intensity`: invalid value: integer `-5`, expected u32"},
      {options({{"intensity", 4294967296}}),
       "field `intensity`: invalid value: integer `4294967296`, expected u32"},
      {options({{"intensity", "55"}}),
       "field `intensity`: invalid type: string \"55\", expected u32"},
  };
  for (const Case& c : cases) {
    const auto decoded = gui::decode_start_options(c.value);
    ASSERT_FALSE(decoded.has_value()) << c.value.dump();
    EXPECT_EQ(decoded.error(), c.error) << c.value.dump();
  }
  // Keys that are not fields are ignored; letter case of keys counts.
  EXPECT_TRUE(gui::decode_start_options(options({{"extra", 1}})).has_value());
  // The key is erased after options() has built the object, because update() could merely
  // overwrite it.
  json wrong_case = options();
  wrong_case.erase("rig");
  wrong_case["Rig"] = "r";
  EXPECT_EQ(gui::decode_start_options(wrong_case).error(), "missing field `rig`");
}

TEST(StartOptions, AddressCheck) {
  const std::string enter = "Enter your KYV address";
  const std::string prefix = "A KYV address starts with bc1, 1 or 3";
  const std::string incomplete = "That doesn't look like a complete KYV address";
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  // The cases sit on both sides of each limit: 23 to 90 bytes for bc1 in any letter case, 26 to 40
  // for a leading 1 or 3. Lengths are bytes, so "bc1", 18 letters and a two-byte character make 3
  // + 18 + 2 = 23 and pass. Addresses with a leading 1 or 3 also have their characters checked: 0,
  // O, I, l and non-ASCII are refused at a length that would otherwise pass. A wrong prefix is
  // reported whatever the length.
  const Case cases[] = {
      {"   ", enter},
      {" \t\n\u3000 ", enter},
      {"bc1" + std::string(20, 'q'), ""},
      {"bc1" + std::string(19, 'q'), incomplete},
      {"bc1" + std::string(87, 'q'), ""},
      {"bc1" + std::string(88, 'q'), incomplete},
      {"BC1" + std::string(20, 'Q'), ""},
      {"bC1" + std::string(20, '!'), ""},
      {"bc1" + std::string(18, 'q') + "\u00e9", ""},  // 23 bytes, characters not checked
      {"1" + std::string(25, 'z'), ""},
      {"3" + std::string(24, 'z'), incomplete},
      {"1" + std::string(39, 'z'), ""},
      {"1" + std::string(40, 'z'), incomplete},
      {"1" + std::string(24, 'z') + "0", incomplete},
      {"1" + std::string(24, 'z') + "O", incomplete},
      {"1" + std::string(24, 'z') + "I", incomplete},
      {"1" + std::string(24, 'z') + "l", incomplete},
      {"1" + std::string(23, 'z') + "\u00e9", incomplete},
      {"2" + std::string(30, 'z'), prefix},
      {"bc", prefix},
      {"tb1" + std::string(30, 'q'), prefix},
      // Upper-case U+0130 lower-cases to two characters; the prefix test must not care.
      {"\u0130bc1" + std::string(30, 'q'), prefix},
  };
  for (const Case& c : cases) {
    const auto checked = gui::check_address(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << c.address << ": " << checked.error();
      // The accepted text keeps its letter case; the BC1 case would fail here if the check
      // returned a lower-cased copy.
      EXPECT_EQ(*checked, std::string(text::trim_white_space(c.address)));
    } else {
      ASSERT_FALSE(checked.has_value()) << c.address;
      EXPECT_EQ(checked.error(), c.error) << c.address;
    }
  }
}

TEST(StartOptions, ControlCharactersNeverReachTheCommandLine) {
  const std::string address = "bc1" + std::string(30, 'q');
  const std::string in_address = "The address holds a control character";
  const std::string in_rig = "The rig name holds a control character";
  const std::string in_pool = "The pool holds a control character";
  struct Case {
    json changes;
    std::string error;  // empty: passes
  };
  using namespace std::string_literals;
  // Strings holding a NUL need the s suffix: without it "a\0b" would be read as a C string and end
  // after the a, so the case would test a harmless rig. The refused range covers U+0000 to U+001F,
  // U+007F and the C1 controls U+0080 to U+009F; U+00A0 is the first character past it.
  const Case cases[] = {
      {{{"address", address}}, ""},
      // White space around a field is trimmed away before the miner sees it.
      {{{"address", "\t" + address + "\r\n"}, {"rig", "\nrig\t"}, {"pool", " h:1\n"}}, ""},
      {{{"rig", "caf\u00e9 \u20ac \U0001F600"}}, ""},  // U+00E9 is 0xC3 0xA9: no C1 byte
      {{{"rig", "x\u00a0x\u00bf"}}, ""},               // 0xC2 0xA0 and 0xC2 0xBF are no controls
      {{{"address", address + "\0x"s}}, in_address},
      {{{"address", "bc1\x01"s + std::string(30, 'q')}}, in_address},
      {{{"rig", "a\0b"s}}, in_rig},
      {{{"rig", "a\tb"}}, in_rig},
      {{{"rig", "a\nb"}}, in_rig},
      {{{"rig", "a\u001fb"}}, in_rig},
      {{{"rig", "a\u007fb"}}, in_rig},
      {{{"rig", "a\u0080b"}}, in_rig},
      {{{"rig", "a\u009fb"}}, in_rig},
      {{{"rig", "\0"s}}, in_rig},  // not white space: nothing trims it away
      {{{"pool", "host:3111\0--threads=1"s}}, in_pool},
      // The first field in order is named.
      {{{"address", address + "\u0001a"}, {"rig", "\u0001"}, {"pool", "\u0001"}}, in_address},
      {{{"rig", "\u0001b"}, {"pool", "\u0001"}}, in_rig},
  };
  for (const Case& c : cases) {
    const auto decoded = gui::decode_start_options(options(c.changes));
    // Decoding lets control characters through, so it has to succeed even for the refused cases;
    // the separate check is what rejects them.
    ASSERT_TRUE(decoded.has_value()) << c.changes.dump();
    const auto checked = gui::check_control_characters(*decoded);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.changes.dump() << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.changes.dump();
      EXPECT_EQ(checked.error(), c.error) << c.changes.dump();
    }
  }
}

TEST(StartOptions, MinerBesideTheExecutable) {
  const std::string exe = std::string("kyv-miner") + std::string(platform::EXECUTABLE_SUFFIX);
  const std::filesystem::path app = std::filesystem::path("opt") / "app";
  // The miner is looked for in the directory of the given executable, or one level up when that
  // directory is named exactly "deps"; "deps.x" is kept.
  EXPECT_EQ(gui::miner_sidecar_command(app / "kyv-miner-gui").value(), app / exe);
  EXPECT_EQ(gui::miner_sidecar_command(app / "deps" / "kyv-miner-gui").value(), app / exe);
  EXPECT_EQ(gui::miner_sidecar_command(app / "deps.x" / "gui").value(), app / "deps.x" / exe);
  // A bare file name has no directory to look in, which is an error and not a search of the
  // current directory.
  EXPECT_EQ(gui::miner_sidecar_command("kyv-miner-gui").error(),
            "current executable path has no parent");
}

TEST(Relay, LinesToEvents) {
  struct Case {
    bool from_stdout;
    std::string line;
    std::string name;  // empty: no event
    json payload;
  };
  // Nesting far beyond the accepted depth must come back whole as text, without a failure in the
  // parser.
  const std::string deep(200000, '[');
  // The NUL is added as a char because a literal would end at it. A parser that stopped at the NUL
  // would take this line for a valid stats event.
  const std::string nul_junk = std::string("{\"type\":\"stats\"}") + '\0' + "junk";
  // A stdout line that is one complete JSON value, scalars included, becomes a miner-event; other
  // text becomes a trimmed miner-log. Stderr is never parsed, so even valid JSON there is a log.
  // Blank lines give no event. Invalid bytes are replaced by U+FFFD before parsing: the quoted
  // lone 0xC3 still arrives as a JSON string.
  const Case cases[] = {
      {true, "{\"type\":\"stats\",\"hashrate\":1.5}\n", "miner-event",
       json{{"type", "stats"}, {"hashrate", 1.5}}},
      {true, "{\"type\":\"share\"}\r\n", "miner-event", json{{"type", "share"}}},
      {true, "  hello miner \n", "miner-log", json{{"text", "hello miner"}}},
      {true, "42\n", "miner-event", 42},
      {true, "null", "miner-event", nullptr},
      {true, "\"quoted\"\n", "miner-event", "quoted"},
      {true, "{\"a\":1} trailing\n", "miner-log", json{{"text", "{\"a\":1} trailing"}}},
      {true, "{\"a\":1}{\"b\":2}", "miner-log", json{{"text", "{\"a\":1}{\"b\":2}"}}},
      {true, nul_junk + "\n", "miner-log", json{{"text", nul_junk}}},
      {true, " \t\r\n", "", nullptr},
      {false, "\u2003\n", "", nullptr},
      {false, "{\"type\":\"stats\"}\n", "miner-log", json{{"text", "{\"type\":\"stats\"}"}}},
      {false, "error: bad\r", "miner-log", json{{"text", "error: bad"}}},
      {true, "bad \xff\xfe byte\n", "miner-log", json{{"text", "bad \ufffd\ufffd byte"}}},
      {true, "\"\xc3\"\n", "miner-event", "\ufffd"},
      {true, deep + "\n", "miner-log", json{{"text", deep}}},
  };
  for (const Case& c : cases) {
    const auto event = gui::event_for_line(c.from_stdout, c.line);
    // Keeps the 200000-bracket line out of the failure messages.
    const std::string shown = c.line.substr(0, 40);
    if (c.name.empty()) {
      EXPECT_FALSE(event.has_value()) << shown;
      continue;
    }
    ASSERT_TRUE(event.has_value()) << shown;
    EXPECT_EQ(event->name, c.name) << shown;
    EXPECT_EQ(event->payload, c.payload) << shown;
    // dump() throws on a string that is not valid UTF-8, so this shows that the bad bytes were
    // replaced in the payload.
    EXPECT_NO_THROW((void)event->payload.dump()) << shown;
  }
  // 64 levels are a value, 65 are text.
  EXPECT_EQ(gui::event_for_line(true, std::string(64, '[') + std::string(64, ']'))->name,
            "miner-event");
  EXPECT_EQ(gui::event_for_line(true, std::string(65, '[') + std::string(65, ']'))->name,
            "miner-log");
}

TEST(Relay, HowTheEndIsWorded) {
  using nlohmann::json;
  struct Case {
    std::optional<int> code;
    std::optional<int> signal;
    json payload;
  };
  // An exit code is passed on as a bare number, and a run with neither code nor signal gives null.
  // A signal gives an object with a null code; a number without a known name is worded "signal
  // 12345".
  const Case cases[] = {
      {1, std::nullopt, 1},  // the application's own stop
      {0, std::nullopt, 0},
      {-5, std::nullopt, -5},
      {std::nullopt, std::nullopt, nullptr},
      {std::nullopt,
       12345,
       {{"code", nullptr}, {"signal", 12345}, {"signal_name", "signal 12345"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gui::stopped_payload(c.code, c.signal), c.payload) << c.payload;
  }
  if (platform::EXECUTABLE_SUFFIX.empty()) {  // the system's own names, where it has signals
    EXPECT_EQ(gui::stopped_payload(std::nullopt, 11),
              (json{{"code", nullptr}, {"signal", 11}, {"signal_name", "SIGSEGV"}}));
    EXPECT_EQ(platform::signal_name(9), "SIGKILL");
  }
}

TEST(Probe, FirstProbeLineWins) {
  struct Case {
    std::string output;
    json expected;  // null: no result
  };
  const json probe = {{"type", "probe"}, {"gpus", json::array()}, {"cpu_cores", 8}};
  // A result is a line that is wholly JSON, an object, and has a type equal to "probe". Lines that
  // miss any of these are skipped, not treated as errors, so a version banner may come first. Text
  // after the object spoils its line, while a carriage return or a missing final line feed does
  // not.
  const Case cases[] = {
      {"kyv-miner 2.4.0\n{\"type\":\"log\"}\n" + probe.dump() + "\n", probe},
      {probe.dump() + "\r\n", probe},
      {"{\"type\":\"probe\",\"n\":1}\n{\"type\":\"probe\",\"n\":2}\n",
       json{{"type", "probe"}, {"n", 1}}},
      {probe.dump(), probe},
      {"{\"type\":\"Probe\"}\n{\"type\":1}\n[1]\n", nullptr},
      {probe.dump() + " more\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto result = gui::probe_result(c.output);
    if (c.expected.is_null()) {
      ASSERT_FALSE(result.has_value()) << c.output;
      EXPECT_EQ(result.error(), "probe produced no result");
    } else {
      ASSERT_TRUE(result.has_value()) << c.output;
      EXPECT_EQ(*result, c.expected);
    }
  }
}

// Lines end at line feeds and lone carriage returns; a long line is cut at the bound, between
// characters: one that would straddle the bound begins the next piece, whether its bytes came in
// one read or several.
TEST(ChildLines, SplitAtLineEndsAndBetweenCharactersAtTheBound) {
  struct Case {
    std::size_t max_line;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // the last one may come from finish()
  };
  const std::string euro = "\u20ac";      // 3 bytes
  const std::string grin = "\U0001F600";  // 4 bytes
  // A carriage return at the end of a chunk ends its line at once, so a line feed in the next
  // chunk becomes a line of its own; within one chunk the pair stays together. With bound 8, seven
  // letters and the 3-byte euro make 10 bytes, so the cut falls after 7. Bytes that form no
  // character are cut at the bound itself: ten 0xFF with bound 4 give 4, 4 and 2.
  const Case cases[] = {
      {100, {"a\nb\n"}, {"a\n", "b\n"}},
      {100, {"a\r\nb"}, {"a\r\n", "b"}},
      {100, {"50%\r60%\r70%\n"}, {"50%\r", "60%\r", "70%\n"}},
      {100, {"ab", "c\nd", "e\n"}, {"abc\n", "de\n"}},
      {100, {"a\r", "\nb\n"}, {"a\r", "\n", "b\n"}},
      {4, {"1234567890\n"}, {"1234", "5678", "90\n"}},
      {8, {"aaaaaaa" + euro + "\n"}, {"aaaaaaa", euro + "\n"}},
      {8, {grin + grin + grin}, {grin + grin, grin}},
      {7, {"\u00fc\u00fc\u00fc\u00fc"}, {"\u00fc\u00fc\u00fc", "\u00fc"}},
      {7, {"aaaaaa\xe2", "\x82\xac", "b\n"}, {"aaaaaa", euro + "b\n"}},  // lead came alone
      {6, {"aaaa" + grin}, {"aaaa", grin}},
      {5, {"a" + grin}, {"a" + grin}},  // it fits exactly
      {4, {std::string(10, '\xff')}, {"\xff\xff\xff\xff", "\xff\xff\xff\xff", "\xff\xff"}},
      {4, {std::string(9, '\x80')}, {"\x80\x80\x80\x80", "\x80\x80\x80\x80", "\x80"}},
      {2, {euro}, {"\xe2\x82", "\xac"}},  // a bound below one character still moves on
  };
  for (const Case& c : cases) {
    // A fresh splitter for each case, since it carries an unfinished line from one feed() to the
    // next.
    platform::LineSplitter splitter(c.max_line);
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      splitter.feed(chunk, lines);
    }
    // Hands over text that no line end has closed, and nothing when the input ended with one.
    if (auto last = splitter.finish()) {
      lines.push_back(*last);
    }
    EXPECT_EQ(lines, c.lines) << c.chunks[0];
  }
}

// At the real bound: a long line of mixed text read as a pipe gives it, in pieces that are each
// valid text, within the bound and at most three bytes short of it.
TEST(ChildLines, ALongValidLineGivesValidPieces) {
  std::string line;
  // No piece may exceed the bound, so five times the bound guarantees at least five pieces. The
  // repeated unit is 3 + 4 + 2 + 1 = 10 bytes.
  while (line.size() < 5 * platform::MAX_CHILD_LINE) {
    line += "\u20ac\U0001F600\u00fc-";
  }
  line += "\n";
  platform::LineSplitter splitter;
  std::vector<std::string> pieces;
  // 8192 is no multiple of the 10-byte unit, so reads end inside characters: the first one stops
  // two bytes into a euro sign. The splitter has to hold such a beginning until the next feed().
  for (std::size_t at = 0; at < line.size(); at += 8192) {
    splitter.feed(std::string_view(line).substr(at, 8192), pieces);
  }
  // The line feed closed the last piece, so nothing is left over.
  EXPECT_FALSE(splitter.finish().has_value());
  ASSERT_GE(pieces.size(), 5u);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_TRUE(text::is_utf8(pieces[i])) << i;
    EXPECT_LE(pieces[i].size(), platform::MAX_CHILD_LINE) << i;
    // The last piece is simply what remains and may be short. The others lose at most three bytes,
    // because a UTF-8 character has at most four and one that fitted whole would have been kept.
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), platform::MAX_CHILD_LINE - 3) << i;
    }
    joined += pieces[i];
  }
  // Shows that no byte was lost, repeated or replaced at a cut.
  EXPECT_EQ(joined, line);
}

}  // namespace
