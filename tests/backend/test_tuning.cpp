// Window names, digit plans, table sizes and candidates as tables; the tuning file's format,
// its broken forms, its place and its replacement by concurrent writers.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/window_codes.hpp"
#include "tuning/tuning.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::codes;
using tuning::Choice;
using tuning::Row;
using tuning::WindowCode;

// A choice with its windows given as codes.
Choice choice(std::uint32_t window, double start_rate, std::uint32_t tried, double tried_rate) {
  // The arguments keep the order of the file's array form, so [20, 1.5, 24, 2] in a file and
  // choice(20, 1.5, 24, 2) here stand for the same entry.
  return Choice{WindowCode{window}, start_rate, WindowCode{tried}, tried_rate};
}

TEST(TuningNames, DecimalBelowHundredSignedFromHundred) {
  // The name switches form at 100, where the number after the "s" is the code less 100: 122 gives
  // "s22". Codes 0 and 100 both have zero bits, yet stay apart as "0" and "s0".
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {16, "16"}, {22, "22"}, {99, "99"}, {100, "s0"}, {117, "s17"}, {122, "s22"}, {0, "0"}};
  for (const auto& [window, text] : cases) {
    EXPECT_EQ(tuning::name(WindowCode{window}), text) << window;
  }
}

TEST(TuningNames, ShapeOfEachFamilyAtItsEdges) {
  using tuning::WindowShape;
  // Below 100 the middle figure is the code itself; from 100 on it is the code less 100, with no
  // upper limit: 4,000,000,000 gives 3,999,999,900. A shape therefore exists even for codes that
  // have no digit plan.
  const std::vector<std::pair<std::uint32_t, WindowShape>> cases = {
      {0, {false, 0, 1}},
      {16, {false, 16, 1}},
      {99, {false, 99, 1}},
      {100, {true, 0, 16}},
      {117, {true, 17, 16}},
      {124, {true, 24, 16}},
      {4000000000u, {true, 3999999900u, 16}},
  };
  for (const auto& [window, shape] : cases) {
    EXPECT_EQ(tuning::shape(WindowCode{window}), shape) << window;
  }
}

TEST(TuningRows, PlansOfEachFamily) {
  struct Case {
    std::uint32_t window;
    std::size_t rows;
    Row first;
    Row last;
  };
  // A window that does not divide 256 evenly needs rows of another width. Window 10 has 25 rows of
  // 10 bits up to bit 250, and the last 6 bits give 2^6 - 1 = 63. Signed rows hold half the range:
  // a 17-bit row shows 2^16 = 65536. Window 117 has 14 such rows up to bit 238, then one of 18
  // bits with 2^17 = 131072.
  const std::vector<Case> cases = {
      {16, 16, {65535, 65535, 0}, {65535, 65535, 240}},
      {10, 26, {1023, 1023, 0}, {1023, 63, 250}},
      {2, 128, {3, 3, 0}, {3, 3, 254}},
      {20, 13, {1048575, 1048575, 0}, {1048575, 65535, 240}},
      {22, 12, {(1u << 21) - 1, (1u << 21) - 1, 0}, {(1u << 22) - 1, (1u << 22) - 1, 234}},
      {24, 11, {(1u << 23) - 1, (1u << 23) - 1, 0}, {(1u << 24) - 1, (1u << 24) - 1, 232}},
      {117, 15, {65536, 65536, 0}, {131072, 131072, 238}},
      {120, 13, {1u << 18, 1u << 18, 0}, {1u << 19, 1u << 19, 236}},
      {122, 12, {1u << 20, 1u << 20, 0}, {1u << 20, 1u << 20, 235}},
      {124, 11, {1u << 22, 1u << 22, 0}, {1u << 23, 1u << 23, 232}},
  };
  for (const auto& c : cases) {
    const auto plan = tuning::rows(WindowCode{c.window});
    // This and the size check stop the test before the plan is dereferenced or front() and back()
    // are called on an empty one.
    ASSERT_TRUE(plan) << c.window;
    ASSERT_EQ(plan->size(), c.rows) << c.window;
    EXPECT_EQ(plan->front(), c.first) << c.window;
    EXPECT_EQ(plan->back(), c.last) << c.window;
    // Start bits add up the widths before them, and every plan covers all 256 bits.
    std::uint32_t bit = 0;
    // The bound is written as i + 1 so that the row after i is always there to read. The first row
    // must start at bit 0 and every later one further on than the row before it.
    for (std::size_t i = 0; i + 1 < plan->size(); ++i) {
      EXPECT_EQ((*plan)[i].bit, bit);
      bit = (*plan)[i + 1].bit;
      EXPECT_GT(bit, (*plan)[i].bit);
    }
  }
}

TEST(TuningRows, Window22StartBits) {
  const auto plan = tuning::rows(WindowCode{22});
  ASSERT_TRUE(plan);
  std::vector<std::uint32_t> bits;
  for (const auto& row : *plan) {
    bits.push_back(row.bit);
  }
  // Twelve rows of 22 bits would be 264, eight too many, so eight rows are one bit narrower: 8 *
  // 21 = 168, then 4 * 22 = 88, together 256. The narrow rows come first, which is why the step
  // changes from 21 to 22 at bit 168.
  EXPECT_EQ(bits,
            (std::vector<std::uint32_t>{0, 21, 42, 63, 84, 105, 126, 147, 168, 190, 212, 234}));
}

TEST(TuningRows, CodesWithoutPlan) {
  // Having a plan is not a matter of range: 21, 23 and 118 lie between codes that have one. Both
  // functions must agree on this, so that a code without rows has no table size either.
  for (const std::uint32_t w : {0u, 1u, 21u, 23u, 25u, 99u, 100u, 118u, 125u, 4000000000u}) {
    EXPECT_FALSE(tuning::rows(WindowCode{w})) << w;
    EXPECT_FALSE(tuning::table_bytes(WindowCode{w})) << w;
  }
}

TEST(TuningTableBytes, KnownSizes) {
  // Signed digits save memory at the same width: 120 takes 1,510,031,360 bytes against
  // 3,523,293,952 for 20. Code 117 is only 4,096 bytes larger than 16. The budget figures in the
  // candidate tests are built from these sizes.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {16, 302'067'712},    {18, 1'040'265'472},  {19, 1'912'680'960}, {20, 3'523'293'952},
      {22, 8'623'567'872},  {24, 30'098'404'608}, {117, 302'071'808},  {120, 1'510'031'360},
      {122, 4'328'603'648}, {124, 15'066'021'888}};
  for (const auto& [window, bytes] : cases) {
    EXPECT_EQ(tuning::table_bytes(WindowCode{window}), bytes) << window;
  }
}

// Without a figure for local memory, a window needs its tables plus 1,073,741,824 bytes of
// headroom. For window 20 that is 3,523,293,952 + 1,073,741,824 = 4,597,035,776. The result is
// ordered too: signed windows first, then the others, each group from wide to narrow.
TEST(TuningCandidates, BudgetEdges) {
  // Window 20 needs exactly 4,597,035,776 bytes: kept at that budget, dropped one byte below.
  EXPECT_EQ(tuning::candidates(4'597'035'776), codes({120, 117, 20, 19, 18}));
  // One byte less drops only window 20; 19 needs 2,986,422,784 and stays. Candidates are judged
  // one by one, so a window that does not fit does not end the search.
  EXPECT_EQ(tuning::candidates(4'597'035'775), codes({120, 117, 19, 18}));
  // 10,468,642,816 bytes free plus the window-16 tables.
  EXPECT_EQ(tuning::candidates(10'468'642'816 + 302'067'712),
            codes({122, 120, 117, 22, 20, 19, 18}));
  // s17 needs 1,375,813,632 bytes beside its kernels' local memory; 18 needs 2,114,007,296.
  EXPECT_EQ(tuning::candidates(2'114'007'295), codes({117}));
  // This is the smallest budget that keeps anything: 302,071,808 bytes of tables for 117 plus the
  // headroom.
  EXPECT_EQ(tuning::candidates(1'375'813'632), codes({117}));
  EXPECT_EQ(tuning::candidates(1'375'813'632 - 1), codes({}));
  EXPECT_EQ(tuning::candidates(0), codes({}));
  // Even the largest budget does not bring in window 16, although it has a plan and a table size:
  // it is not among the candidates.
  EXPECT_EQ(tuning::candidates(UINT64_MAX), codes({124, 122, 120, 117, 24, 22, 20, 19, 18}));
}

// Three parts against a budget (a part of 0 adds nothing): the sum counts exactly, and a sum
// past 2^64 - 1 fits nothing, whatever the order of the parts.
TEST(TuningCandidates, PartsFitExactlyOrNotAtAll) {
  struct Case {
    std::uint64_t budget, a, b, c;
    bool fits;
  };
  // The last three cases are those a plain 64-bit sum would get wrong. UINT64_MAX + 1 wraps to 0,
  // and 2 + UINT64_MAX + UINT64_MAX wraps twice and also ends at 0, which would seem to fit the
  // budget.
  for (const Case& c : std::vector<Case>{{10, 4, 6, 0, true},
                                         {10, 4, 7, 0, false},
                                         {0, 0, 0, 0, true},
                                         {UINT64_MAX, UINT64_MAX, 0, 0, true},
                                         {UINT64_MAX, UINT64_MAX, 1, 0, false},
                                         {UINT64_MAX, 1, UINT64_MAX, 0, false},
                                         {UINT64_MAX, 2, UINT64_MAX, UINT64_MAX, false}}) {
    EXPECT_EQ(tuning::fits(c.budget, {c.a, c.b, c.c}), c.fits)
        << c.budget << ": " << c.a << " + " << c.b << " + " << c.c;
  }
}

// The local memory a window's kernels take on the card counts like its tables, and for the
// signed-digit windows nothing else beside them: a 68-multiprocessor card of 1,536 threads each
// at 6,360 bytes a thread (window 18 at 6,232), 120 at 14,360.
TEST(TuningCandidates, LocalMemoryOfEachWindowCounts) {
  // The factors give 104,448 threads, so window 18 takes 650,919,936 bytes, the other unsigned
  // windows 664,289,280 and the signed ones 1,499,873,280. The 64-bit frame keeps the whole
  // product in 64 bits.
  const auto card = [](WindowCode w) -> std::uint64_t {
    const std::uint64_t frame = w.signed_digits() ? 14'360 : w.code() == 18 ? 6'232 : 6'360;
    return frame * 1'536 * 68;
  };
  // value() throws for a code without a table size, so a wrong code here ends the test instead of
  // giving a figure of 0.
  const auto tables = [](std::uint32_t w) { return tuning::table_bytes(WindowCode{w}).value(); };
  const std::uint64_t need18 = tables(18) + 1'073'741'824 + 6'232ULL * 1'536 * 68;
  const std::uint64_t need19 = tables(19) + 1'073'741'824 + 6'360ULL * 1'536 * 68;
  const std::uint64_t need120 = tables(120) + 1'073'741'824 + 14'360ULL * 1'536 * 68;
  struct Case {
    std::uint64_t budget;
    std::vector<WindowCode> kept;
  };
  // Local memory changes which window is cheapest. Window 117 has the smaller tables but now needs
  // 2,875,686,912 bytes against 2,764,927,232 for 18, so at need18 only 18 is kept. Each pair of
  // budgets, one byte apart, must differ by exactly the window it is named after.
  for (const Case& c : std::vector<Case>{
           {need18, codes({18})},
           {need18 - 1, codes({})},
           {need19, codes({117, 19, 18})},
           {need19 - 1, codes({117, 18})},
           {need120, codes({120, 117, 19, 18})},
           {need120 - 1, codes({117, 19, 18})},
       }) {
    EXPECT_EQ(tuning::candidates(c.budget, card), c.kept) << c.budget;
  }
  // Once the card holds enough for every kernel, only the tables and the headroom count.
  EXPECT_EQ(tuning::candidates(tables(18) + 1'073'741'824, [](WindowCode) { return 0; }),
            codes({117, 18}));
}

// A need that passes 2^64 - 1 fits no budget, not even the largest: with every window's local
// memory at the largest figure nothing is kept; with s17's and 18's need just at it, those two.
TEST(TuningCandidates, ANeedPastTheLargestFigureFitsNothing) {
  // With this much local memory window 18 needs exactly UINT64_MAX. Window 117 has 738,193,664
  // bytes less in tables and so still has room when one byte more pushes 18 past the end.
  const std::uint64_t at_the_top =
      UINT64_MAX - 1'073'741'824 - *tuning::table_bytes(WindowCode{18});
  struct Case {
    std::uint64_t budget;
    std::uint64_t local;
    std::vector<WindowCode> kept;
  };
  // Local memory of UINT64_MAX plus tables and headroom would wrap to a small figure and seem to
  // fit. The last case has no wrap: 18 needs UINT64_MAX and the budget is one byte short of it.
  for (const Case& c : std::vector<Case>{{UINT64_MAX, UINT64_MAX, codes({})},
                                         {UINT64_MAX - 1, UINT64_MAX, codes({})},
                                         {UINT64_MAX, at_the_top, codes({117, 18})},
                                         {UINT64_MAX, at_the_top + 1, codes({117})},
                                         {UINT64_MAX - 1, at_the_top, codes({117})}}) {
    EXPECT_EQ(tuning::candidates(c.budget, [&c](WindowCode) { return c.local; }), c.kept)
        << c.budget << " with " << c.local;
  }
}

// The key joins card name, memory, driver and program version, so a change in any of them gives
// another key. An empty driver text becomes "unknown" instead of leaving a gap. KYV_VERSION has to
// be a string literal, as it is joined to the text before it at compile time.
TEST(TuningKey, CardKeyText) {
  EXPECT_EQ(tuning::card_key("CUDA: RTX", 24564, "560.94"),
            "CUDA: RTX | 24564 MiB | driver 560.94 | kyv-miner " KYV_VERSION);
  EXPECT_EQ(tuning::card_key("CUDA: X", 0, ""),
            "CUDA: X | 0 MiB | driver unknown | kyv-miner " KYV_VERSION);
}

// A fresh folder per test, removed afterwards.
class TuningFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kyv-tuning-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    // A run that was cut short may have left this folder behind; old files in it would change what
    // the tests read.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail a test that has passed.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Binary mode keeps each byte as given, so line ends are not translated on Windows and the
  // broken bytes reach the parser unchanged. The stream closes on return, so the text is in the
  // file before the next read.
  void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

TEST_F(TuningFile, WritesTheFormatAndReadsItBack) {
  const fs::path path = dir_ / "tuning.json";
  ASSERT_TRUE(tuning::remember_at(path, "CUDA: A | 1 MiB | driver 1 | kyv-miner 2.4.0",
                                  choice(22, 1834.2, 22, 1951.7)));
  // The whole text is compared, so member order, the two-space indent and the missing newline at
  // the end are all part of the format.
  EXPECT_EQ(read(path),
            "{\n"
            "  \"CUDA: A | 1 MiB | driver 1 | kyv-miner 2.4.0\": {\n"
            "    \"window\": 22,\n"
            "    \"start_rate\": 1834.2,\n"
            "    \"tried\": 22,\n"
            "    \"tried_rate\": 1951.7\n"
            "  }\n"
            "}");
  // The second write must add to the file and keep the first entry. The rate 0.1 has no exact
  // binary form, so the equality below holds only if the written digits read back to the same
  // double.
  ASSERT_TRUE(tuning::remember_at(path, "b", choice(16, 0, 117, 0.1)));
  const auto all = tuning::read_all(path);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("b"), (choice(16, 0, 117, 0.1)));
  EXPECT_EQ(all.at("CUDA: A | 1 MiB | driver 1 | kyv-miner 2.4.0"),
            (choice(22, 1834.2, 22, 1951.7)));
  EXPECT_FALSE(fs::exists(tuning::temporary_path(path)));
  EXPECT_EQ(tuning::serialise({}), "{}");
}

TEST_F(TuningFile, AcceptedForms) {
  const fs::path path = dir_ / "tuning.json";
  // An entry is either an object with its members in any order or an array of window, start rate,
  // tried window and tried rate. A repeated card key is allowed and the last one counts. Member
  // names are case-sensitive, so "Window" is ignored, and a "window" nested inside an ignored
  // member does not count as a repeat.
  const std::vector<std::pair<std::string, tuning::Choices>> cases = {
      {" \n\t{}\n ", {}},
      {R"({"k": [20, 1.5, 24, 2]})", {{"k", choice(20, 1.5, 24, 2)}}},
      {R"({"k": {"tried_rate": 3, "extra": [1], "tried": 18, "start_rate": 2, "window": 18}})",
       {{"k", choice(18, 2, 18, 3)}}},
      {R"({"k": [16, 0, 0, 0], "k": [18, 1, 18, 1]})", {{"k", choice(18, 1, 18, 1)}}},
      {R"({"k": [4294967295, 0, 0, 0]})", {{"k", choice(4294967295u, 0, 0, 0)}}},
      // Members that are not read are ignored, repeated or not, whatever they hold.
      {R"({"k": {"x": 1, "x": 2, "window": 18, "start_rate": 2, "tried": 18, "tried_rate": 3}})",
       {{"k", choice(18, 2, 18, 3)}}},
      {R"({"k": {"window": 20, "x": {"window": 1, "window": 2}, "x": [], "start_rate": 1,)"
       R"( "tried": 20, "tried_rate": 2, "Window": 1, "Window": 2}, "j": [16, 0, 0, 0]})",
       {{"k", choice(20, 1, 20, 2)}, {"j", choice(16, 0, 0, 0)}}},
  };
  for (const auto& [text, expected] : cases) {
    write(path, text);
    EXPECT_EQ(tuning::read_all(path), expected) << text;
  }
}

TEST_F(TuningFile, BrokenFilesReadAsEmptyAndAreReplaced) {
  const fs::path path = dir_ / "tuning.json";
  // One bad entry is enough to refuse the whole file. Window codes must be whole numbers from 0 to
  // 4294967295, and nothing but white space may follow the closing brace. The case with '\0' is
  // built from a std::string, because a plain literal would end at that byte and lose the junk
  // after it.
  const std::vector<std::string> broken = {
      "[]",
      R"({"k": 1})",
      "\xff\xfe{}",
      "{\"k\xff\": [16, 0, 0, 0]}",
      R"({"k": {"window": 16, "start_rate": 1, "tried": 18}})",
      R"({"k": {"window": 16, "window": 18, "start_rate": 1, "tried": 18, "tried_rate": 0}})",
      // A member that is read, given twice, even with the same value: which one would count?
      R"({"k": {"window": 16, "start_rate": 1, "tried": 18, "tried_rate": 0, "tried_rate": 0}})",
      R"({"k": {"x": 1, "x": 2, "window": 16, "start_rate": 1, "tried": 18, "tried": 18,)"
      R"( "tried_rate": 0}})",
      // The wrong types stay refused among ignored members.
      R"({"k": {"x": 1, "x": 2, "window": "16", "start_rate": 1, "tried": 18, "tried_rate": 0}})",
      R"({"k": {"window": 16, "start_rate": null, "tried": 18, "tried_rate": 0, "y": 0}})",
      R"({"k": [-1, 0, 0, 0]})",
      R"({"k": [4294967296, 0, 0, 0]})",
      R"({"k": [16.5, 0, 0, 0]})",
      R"({"k": [16, 0, 0]})",
      R"({"k": [16, "0", 0, 0]})",
      R"({"k": [16, 0, 0, 0]} x)",
      std::string(R"({"k": [16, 0, 0, 0]})") + '\0' + "junk",
      R"({"k": [16, 0, 0, 0])",
      "",
  };
  // The write after each broken text must succeed and leave exactly one entry, so a broken file
  // neither blocks later writes nor passes anything on.
  for (const auto& text : broken) {
    write(path, text);
    EXPECT_TRUE(tuning::read_all(path).empty()) << text;
    ASSERT_TRUE(tuning::remember_at(path, "new", choice(18, 1, 18, 2))) << text;
    EXPECT_EQ(tuning::read_all(path), (tuning::Choices{{"new", choice(18, 1, 18, 2)}})) << text;
  }
  EXPECT_TRUE(tuning::read_all(dir_ / "missing.json").empty());
}

TEST_F(TuningFile, TwoWritersBothEndInTheFile) {
  const fs::path path = dir_ / "tuning.json";
  // The namespace is needed here, because the fixture this test derives from is also called
  // TuningFile.
  tuning::TuningFile file(path);  // the one the process shares
  constexpr int PER_WRITER = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The writer number is captured by value, since the loop variable changes while the thread
    // runs. The shared file object is captured by reference and outlives the threads, as both are
    // joined below.
    writers.emplace_back([&file, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        const auto written = file.remember("card " + std::to_string(w) + "." + std::to_string(i),
                                           choice(16, 1.0 * i, 18, 0));
        EXPECT_TRUE(written) << written.error();
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  // The 40 keys, "card 0.0" to "card 1.19", are all different. If both writers read the same old
  // content and then each replaced the file, one entry would be lost and the count would fall
  // short.
  EXPECT_EQ(tuning::read_all(path).size(), 2u * PER_WRITER);
}

// The place of the file follows the environment; these cases change it, so they put it back.
class TuningPlace : public TuningFile {
 protected:
  void SetUp() override {
    TuningFile::SetUp();
    for (const char* name : NAMES) {
      saved_.emplace_back(name, platform::get_env(name));
    }
  }
  void TearDown() override {
    // A variable that was not set before is removed again rather than set to an empty text, so
    // later tests in the same process find the environment as it was.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ASSERT_TRUE(platform::set_env(name, *value));
      } else {
        ASSERT_TRUE(platform::unset_env(name));
      }
    }
    TuningFile::TearDown();
  }
  static void clear_all() {
    for (const char* name : NAMES) {
      ASSERT_TRUE(platform::unset_env(name));
    }
  }
  // Only the variables listed here are saved, cleared and restored. A test that sets another one
  // must add it, or its value leaks into the tests that follow.
  static constexpr const char* NAMES[] = {"KYV_TUNING_FILE", "LOCALAPPDATA", "XDG_STATE_HOME",
                                          "HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TuningPlace, OverrideTakesItsOwnNameAndFolder) {
  clear_all();
  const fs::path path = dir_ / "new folder" / "my.cfg";
  ASSERT_TRUE(platform::set_env("KYV_TUNING_FILE", platform::path_to_utf8(path)));
  EXPECT_EQ(tuning::file(), path);
  // The temporary file lies in the folder of the final one. Its name drops the extension, if there
  // is one, and adds ".json.tmp", so "my.cfg" and "plain" give "my.json.tmp" and "plain.json.tmp".
  EXPECT_EQ(tuning::temporary_path(path), dir_ / "new folder" / "my.json.tmp");
  EXPECT_EQ(tuning::temporary_path(dir_ / "plain"), dir_ / "plain.json.tmp");
  // SetUp does not create "new folder", so this write works only if the folder is made on the way.
  ASSERT_TRUE(tuning::remember("k", Choice{}));
  EXPECT_EQ(tuning::read_all(path).size(), 1u);
}

TEST_F(TuningPlace, StateFolderOfThePlatform) {
  clear_all();
#ifdef _WIN32
  ASSERT_TRUE(platform::set_env("LOCALAPPDATA", platform::path_to_utf8(dir_)));
#else
  ASSERT_TRUE(platform::set_env("HOME", platform::path_to_utf8(dir_)));
  EXPECT_EQ(tuning::file(), dir_ / ".local" / "state" / "kyv-miner" / "tuning.json");
  // A relative XDG_STATE_HOME is passed over and the folder under HOME stays in use. Once the
  // variable holds an absolute path, it wins over HOME, which is still set.
  ASSERT_TRUE(platform::set_env("XDG_STATE_HOME", "relative/state"));
  EXPECT_EQ(tuning::file(), dir_ / ".local" / "state" / "kyv-miner" / "tuning.json");
  ASSERT_TRUE(platform::set_env("XDG_STATE_HOME", platform::path_to_utf8(dir_)));
#endif
  EXPECT_EQ(tuning::file(), dir_ / "kyv-miner" / "tuning.json");
  ASSERT_TRUE(tuning::remember("k", Choice{}));
  EXPECT_EQ(tuning::read_all(dir_ / "kyv-miner" / "tuning.json").size(), 1u);
}

TEST_F(TuningPlace, EmptyOverrideIsTakenAsUnset) {
  clear_all();
  ASSERT_TRUE(platform::set_env("KYV_TUNING_FILE", ""));
  // With every other variable cleared, an empty override must give no path at all, not an empty
  // one.
  EXPECT_FALSE(tuning::file());
#ifdef _WIN32
  ASSERT_TRUE(platform::set_env("LOCALAPPDATA", platform::path_to_utf8(dir_)));
#else
  ASSERT_TRUE(platform::set_env("XDG_STATE_HOME", platform::path_to_utf8(dir_)));
#endif
  EXPECT_EQ(tuning::file(), dir_ / "kyv-miner" / "tuning.json");
  ASSERT_TRUE(tuning::remember("k", Choice{}));
  EXPECT_EQ(tuning::read_all(dir_ / "kyv-miner" / "tuning.json").size(), 1u);
}

TEST_F(TuningPlace, NoFolderAtAll) {
  clear_all();
  EXPECT_FALSE(tuning::file());
  const auto written = tuning::remember("k", Choice{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "no cache directory");
}

TEST_F(TuningFile, FailedStepsNameTheirPath) {
  // A plain file where the folder should be.
  write(dir_ / "blocker", "x");
  const auto folder = tuning::remember_at(dir_ / "blocker" / "tuning.json", "k", Choice{});
  ASSERT_FALSE(folder);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The text after
  // the colon is left open. The path named is the folder that could not be made, not the tuning
  // file inside it.
  EXPECT_EQ(folder.error().rfind(platform::path_to_utf8(dir_ / "blocker") + ": ", 0), 0u)
      << folder.error();
  // A folder where the temporary file should be.
  fs::create_directories(dir_ / "t.json.tmp");
  // The folder dir_ exists, so this attempt gets one step further and fails at the temporary file,
  // whose path the message must then give.
  const auto tmp = tuning::remember_at(dir_ / "t.json", "k", Choice{});
  ASSERT_FALSE(tmp);
  EXPECT_EQ(tmp.error().rfind(platform::path_to_utf8(dir_ / "t.json.tmp") + ": ", 0), 0u)
      << tmp.error();
}

}  // namespace
