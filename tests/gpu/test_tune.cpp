// The window tuning with synthetic launches on a scripted CUDA-like card: the decision, the
// measurement phases and their outcome lines, switches that fail, and the tuning file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gpu_worker/tune.hpp"
#include "scripted_backend.hpp"
#include "support/window_codes.hpp"
#include "tuning/tuning.hpp"

namespace {

using namespace std::chrono_literals;
using gpu_worker::Tune;
using gpu_worker::Window;
using testing_support::codes;
using testing_support::GpuRig;
using testing_support::ScriptedBackend;

namespace fs = std::filesystem;

// A choice with its windows given as codes.
tuning::Choice choice(std::uint32_t window, double start_rate, std::uint32_t tried,
                      double tried_rate) {
  // The order is the window kept, the rate of 16, the window tried and its rate. choice(16, 100,
  // 122, 90) says that s22 ran at 90 against 100 and that the card stayed at 16.
  return tuning::Choice{Window{window}, start_rate, Window{tried}, tried_rate};
}

// 10,468,642,816 bytes free and 80 multiprocessors: the candidates are s22, s20, s17, 22, 20,
// 19 and 18.
constexpr std::uint64_t FREE = 10'468'642'816;
// 12 GiB, which appears as 12288 MiB in the key below.
constexpr std::uint64_t TOTAL = 12ULL << 30;
// The tuning file stores a choice under card name, memory size, driver and program version. A
// change in one of them gives another key, so an old choice isn't found and the card is measured
// again.
const std::string KEY = "Scripted: card | 12288 MiB | driver 555.55 | kyv-miner " KYV_VERSION;

// Holds a card that already runs window 16, which is the state the tuning starts from, and a
// tuning file path of its own. Tests change the script or the path before calling make() and then
// drive the tuning by hand.
struct TuneRig : GpuRig {
  explicit TuneRig(bool json = false) : GpuRig({}, json) {
    script->memory = backend::Memory{FREE, TOTAL};
    script->multiprocessors = 80;
    // The address keeps rigs within one process apart, and the test name keeps apart test
    // processes that happen to use the same address.
    dir = fs::temp_directory_path() /
          ("kyv-tune-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name. The folder isn't created
    // here, so a test can check that nothing was stored.
    fs::remove_all(dir);
    path = dir / "tuning.json";
    card = std::make_unique<ScriptedBackend>(script);
    (void)card->prepare_kyvhash(backend::WindowCode{16});
    // Drops the record of the window 16 just prepared, so the list holds only what the tuning
    // prepares itself.
    script->prepared.clear();
  }
  ~TuneRig() { fs::remove_all(dir); }

  // The driver version comes from a hook, which makes the key predictable on a machine without a
  // card. The path is read at this call, so changing it later has no effect on the Tune returned.
  Tune make() {
    gpu_worker::TuneHooks hooks;
    hooks.driver_version = [] { return std::optional<std::string>("555.55"); };
    return Tune(state->output(), state->plan().default_window, 0,
                std::make_shared<tuning::TuningFile>(path), hooks);
  }

  // Launches of 10 s at `rate` hashes a second on window `w`, for `seconds` in all.
  static void feed(Tune& tune, gpu_worker::Window w, double rate, int seconds) {
    // Goes up in steps of 10 s, so seconds should be a multiple of 10: 60 gives six launches,
    // while 25 would give three and count as 30.
    for (int s = 0; s < seconds; s += 10) {
      tune.measure(w, static_cast<std::uint64_t>(rate * 10), 10s);
    }
  }

  // Warm-up and baseline at 16, the candidate, then 16 again: a whole measurement.
  void measure_candidate(Tune& tune, double start, double candidate, double again) {
    // Copied before the phases begin, because the candidate may have moved on to the next window
    // by the end.
    const gpu_worker::Window w = tune.candidate();
    // These 60 s must all count as baseline, so the caller has to feed the 90 s of warm-up after
    // the compile first.
    feed(tune, Window{16}, start, 60);
    ASSERT_EQ(tune.pending_switch(), w);
    // Measuring only asks for a switch; the window changes here. The tests call it between
    // launches, as the worker does at the start of a job.
    tune.apply_switches(*card);
    feed(tune, w, candidate * 3, 30);  // warm-up: not counted
    feed(tune, w, candidate, 60);
    ASSERT_EQ(tune.pending_switch(), Window{16});
    tune.apply_switches(*card);
    // The warm-up runs at three times the rate, so if it slipped into the average, the gain
    // printed would be far off. The second baseline is there to show whether 16 itself drifted in
    // the meantime.
    feed(tune, Window{16}, again * 3, 30);
    feed(tune, Window{16}, again, 60);
  }

  std::vector<ipc::Event::Tables> tables() const {
    std::vector<ipc::Event::Tables> found;
    for (const auto& e : out->events()) {
      if (const auto* t = std::get_if<ipc::Event::Tables>(&e.value)) {
        found.push_back(*t);
      }
    }
    return found;
  }

  fs::path dir;
  std::optional<fs::path> path;
  std::unique_ptr<ScriptedBackend> card;
};

TEST(TuneDecision, ABigCardMeasuresItsLargestSignedWindowFirst) {
  TuneRig rig;
  Tune tune = rig.make();
  tune.decide(*rig.card);
  EXPECT_TRUE(tune.decided());
  EXPECT_EQ(tune.candidate(), Window{122});
  // The list holds what is left after the current candidate. s24 and 24, which lead their kinds in
  // the full order, are absent because their tables don't fit into the free memory of this card.
  EXPECT_EQ(tune.candidates(), codes({120, 117, 22, 20, 19, 18}));
  EXPECT_EQ(tune.key(), KEY);
  EXPECT_TRUE(rig.has_line(
      "out: [gpu] Scripted: card: tuning the KYVHash window - measuring window s22, the kernel "
      "with 16 nonces a thread (4.0 GiB of tables, built on the card) against 16 over the next "
      "few minutes"));
  // Just the first candidate is compiled in advance, while the card goes on mining with 16.
  EXPECT_EQ(rig.script->compiled_ahead, (std::vector<std::uint32_t>{122}));
  const auto events = rig.tables();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, 16u);
  // 302,067,712 / 1,048,576 is about 288.07, reported as 288.
  EXPECT_EQ(events[0].mib, 288u);  // the CUDA layout's 302,067,712 bytes
  EXPECT_TRUE(events[0].tuning);
}

// The local memory a window's kernels would take on the card counts beside its tables: s22's
// puts it one byte out of reach, 22's leaves it just in reach.
TEST(TuneDecision, TheLocalMemoryOfEachWindowCounts) {
  TuneRig rig;
  const auto tables = [](std::uint32_t w) { return tuning::table_bytes(Window{w}).value(); };
  // The tables of 16 are on the card already, so their bytes count as available on top of the free
  // memory.
  const std::uint64_t budget = FREE + tables(16);
  // A window needs its tables, 1 GiB of reserve and its local memory. This makes the need of s22
  // one byte more than the budget, while the next line makes that of 22 equal to it: an equal need
  // still fits.
  rig.script->local_memory[122] = budget - (tables(122) + (1ULL << 30)) + 1;
  rig.script->local_memory[22] = budget - (tables(22) + (1ULL << 30));
  Tune tune = rig.make();
  tune.decide(*rig.card);
  EXPECT_EQ(tune.candidate(), Window{120});
  EXPECT_EQ(tune.candidates(), codes({117, 22, 20, 19, 18}));
}

TEST(TuneDecision, FreeMemoryNearTheTopOfTheRangeStillTunes) {
  for (const std::uint64_t free :
       {std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::uint64_t>::max() - std::uint64_t{1 << 20}}) {
    SCOPED_TRACE(free);
    TuneRig rig;
    // Adding the 302,067,712 bytes of window 16 goes past 2^64 for both values. A sum that wrapped
    // around would leave a budget of about 300 MB or less, less than the 1 GiB reserve, and the
    // card wouldn't tune at all.
    rig.script->memory = backend::Memory{free, TOTAL};
    Tune tune = rig.make();
    tune.decide(*rig.card);
    const auto list = tuning::candidates(std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(tune.candidate(), list.front());
    const auto events = rig.tables();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].tuning);
  }
}

// The budget stops at the largest figure, and so does what fits it: with local memory that
// puts each window's need at 2^64 - 1 every window is measured, one byte more and none is.
TEST(TuneDecision, ANeedPastTheLargestFigureIsNeverMeasured) {
  for (const std::uint64_t past : {std::uint64_t{0}, std::uint64_t{1}}) {
    SCOPED_TRACE(past);
    TuneRig rig;
    rig.script->memory = backend::Memory{std::numeric_limits<std::uint64_t>::max(), TOTAL};
    for (const Window w : tuning::CANDIDATE_ORDER) {
      // Tables, reserve and local memory add up to 2^64 - 1 + past. With past at 1 the sum would
      // wrap to 0 in 64 bits and seem to fit everywhere, so the need has to be recognised as too
      // large.
      rig.script->local_memory[w.code()] = std::numeric_limits<std::uint64_t>::max() -
                                           tuning::table_bytes(w).value() - (1ULL << 30) + past;
    }
    Tune tune = rig.make();
    tune.decide(*rig.card);
    const auto events = rig.tables();
    ASSERT_EQ(events.size(), 1u);
    if (past == 0) {
      EXPECT_EQ(tune.candidate(), Window{124});
      // With the whole range available no candidate is ruled out, so this is the complete order:
      // the signed windows from large to small, then the unsigned ones.
      EXPECT_EQ(tune.candidates(), codes({122, 120, 117, 24, 22, 20, 19, 18}));
      EXPECT_TRUE(events[0].tuning);
    } else {
      // A card with nothing to measure still reports its tables once, with the tuning flag off.
      EXPECT_FALSE(tune.in_progress());
      EXPECT_TRUE(rig.script->compiled_ahead.empty());
      EXPECT_FALSE(events[0].tuning);
    }
  }
}

TEST(TuneDecision, CardsThatDoNotTuneEmitOneTablesEvent) {
  // Each case leaves the card at 16 by another route: memory unknown, too little memory, 16
  // already chosen, or a chosen window that has become too big.
  struct Case {
    const char* name;
    std::optional<backend::Memory> memory;
    std::optional<std::uint32_t> remembered;
    std::string line;                        // empty: none
    std::optional<std::uint64_t> own_bytes;  // the card's own window-16 tables, if not CUDA's
    std::uint64_t mib;
  };
  // In the second case 1 GiB free plus the 288 MiB of window 16 leaves just those 288 MiB after
  // the reserve, too little for any larger window.
  const std::vector<Case> cases = {
      // A card that cannot tell its memory reports its own tables (OpenCL's 8-bit power rows).
      {"OpenCL", std::nullopt, std::nullopt, "", 268'775'424, 256},
      {"NothingFits", backend::Memory{1ULL << 30, 2ULL << 30}, std::nullopt, "", {}, 288},
      {"Remembered16",
       backend::Memory{FREE, TOTAL},
       16,
       "out: [gpu] Scripted: card: KYVHash window 16 - remembered for this card",
       {},
       288},
      {"RememberedNoLongerFits",
       backend::Memory{3ULL << 30, TOTAL},
       22,
       "out: [gpu] Scripted: card: KYVHash window 22 was chosen for this card, but its tables do "
       "not fit now - staying at 16",
       {},
       288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuneRig rig;
    rig.script->memory = c.memory;
    rig.script->window16_table_bytes = c.own_bytes;
    if (c.remembered) {
      // Stored before make(), so the tuning finds it when it decides. The rates of 1 are fillers;
      // these cases look at the window alone.
      ASSERT_TRUE(tuning::remember_at(*rig.path, KEY, choice(*c.remembered, 1, 20, 1)));
    }
    Tune tune = rig.make();
    tune.decide(*rig.card);
    EXPECT_FALSE(tune.in_progress());
    EXPECT_EQ(tune.target_window(), Window{16});
    EXPECT_TRUE(rig.script->compiled_ahead.empty());
    if (!c.line.empty()) {
      EXPECT_TRUE(rig.has_line(c.line));
    }
    const auto events = rig.tables();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].gpu, 0u);
    EXPECT_EQ(events[0].window, 16u);
    EXPECT_EQ(events[0].mib, c.mib);
    EXPECT_FALSE(events[0].tuning);
    // No measurement took place, so the event must leave both fields empty instead of reporting a
    // gain of 0.
    EXPECT_FALSE(events[0].tried.has_value());
    EXPECT_FALSE(events[0].gain_pct.has_value());
  }
}

TEST(TuneDecision, ARememberedWindowIsSwitchedToOnceCompiledWithoutWriting) {
  TuneRig rig;
  // The compile now stays unfinished until the test sends on compile_sender, which makes the
  // waiting state visible.
  rig.script->compile_handle = true;
  ASSERT_TRUE(tuning::remember_at(*rig.path, KEY, choice(20, 100, 20, 110)));
  // Kept to show that using a remembered choice doesn't write the file again.
  const auto written = fs::last_write_time(*rig.path);
  Tune tune = rig.make();
  tune.decide(*rig.card);
  EXPECT_TRUE(rig.has_line(
      "out: [gpu] Scripted: card: KYVHash window 20 (3.3 GiB of tables) was chosen for this "
      "card - switching to it"));
  tune.measure(Window{16}, 1000, 1s);  // still compiling: nothing yet
  EXPECT_FALSE(tune.pending_switch());
  rig.script->compile_sender->send();
  // The finished compile is noticed inside measure(), so it takes one more launch before the
  // switch is pending.
  tune.measure(Window{16}, 1000, 1s);
  EXPECT_EQ(tune.pending_switch(), Window{20});
  tune.apply_switches(*rig.card);
  EXPECT_EQ(rig.card->kyvhash_window(), backend::WindowCode{20});
  EXPECT_TRUE(
      rig.has_line("out: [gpu] Scripted: card: KYVHash window 20 ready, self-test passed (2.0 s)"));
  EXPECT_FALSE(tune.in_progress());
  EXPECT_EQ(tune.target_window(), Window{20});
  EXPECT_EQ(fs::last_write_time(*rig.path), written);
  const auto events = rig.tables();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].window, 20u);
  // The window came from the file and wasn't measured in this run, so there is nothing to report
  // as tried.
  EXPECT_FALSE(events[1].tried.has_value());
}

TEST(TuneMeasurement, ATinyGainIsNotKeptAndTheOtherKindIsMeasuredNext) {
  TuneRig rig;
  Tune tune = rig.make();
  tune.decide(*rig.card);
  // Fed at 500, five times the later baseline, so counting it by mistake would spoil the
  // comparison.
  TuneRig::feed(tune, Window{16}, 500, 90);  // warm-up after the compile
  rig.measure_candidate(tune, 100, 100.4, 100);
  EXPECT_TRUE(rig.has_line(
      "out: [gpu] Scripted: card: KYVHash window s22 measured +0.4 % against 16 - not kept, "
      "measuring window 22 next"));
  // s20 and s17 are skipped: a loss ends the signed windows.
  EXPECT_EQ(tune.candidate(), Window{22});
  EXPECT_EQ(tune.candidates(), codes({20, 19, 18}));
  // The switch goes straight to 22. The card has just been measured at 16, so that result serves
  // as the next baseline and no extra phase is needed.
  ASSERT_EQ(tune.pending_switch(), Window{22});
  tune.apply_switches(*rig.card);
  // The last measurement of 16 (100) is the new start rate; 22 loses too and the tuning ends.
  TuneRig::feed(tune, Window{22}, 270, 30);
  TuneRig::feed(tune, Window{22}, 90, 60);
  tune.apply_switches(*rig.card);
  TuneRig::feed(tune, Window{16}, 300, 30);
  TuneRig::feed(tune, Window{16}, 102, 60);
  EXPECT_FALSE(tune.in_progress());
  EXPECT_TRUE(rig.has_line(
      "out: [gpu] Scripted: card: KYVHash window 22 measured -10.9 % against 16 - staying at 16"));
  EXPECT_EQ(tune.target_window(), Window{16});
  const auto stored = tuning::read_all(*rig.path);
  ASSERT_TRUE(stored.contains(KEY));
  EXPECT_EQ(stored.at(KEY).window, Window{16});
  EXPECT_EQ(stored.at(KEY).tried, Window{22});
  // 16 ran at 100 before and 102 after, and the mean of 101 is stored. Against it 90 gives 90 /
  // 101 - 1 = -10.891 %, the figure in the event below.
  EXPECT_DOUBLE_EQ(stored.at(KEY).start_rate, 101.0);
  EXPECT_DOUBLE_EQ(stored.at(KEY).tried_rate, 90.0);
  const auto events = rig.tables();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].tried, 22u);
  EXPECT_NEAR(*events[1].gain_pct, -10.891, 0.001);
}

TEST(TuneMeasurement, AGainOverAnUnstableBaselineIsAdoptedButNotRemembered) {
  TuneRig rig;
  Tune tune = rig.make();
  tune.decide(*rig.card);
  TuneRig::feed(tune, Window{16}, 500, 90);
  // Launches of another window while waiting do not count.
  TuneRig::feed(tune, Window{20}, 1, 600);
  // The baseline drops from 100 to 90, a mean of 95, and 120 / 95 - 1 is the +26.3 % printed.
  rig.measure_candidate(tune, 100, 120, 90);
  // The measurement ends with the card back at 16, so keeping the winner takes one more switch.
  ASSERT_EQ(tune.pending_switch(), Window{122});
  tune.apply_switches(*rig.card);
  EXPECT_FALSE(tune.in_progress());
  EXPECT_EQ(tune.target_window(), Window{122});
  EXPECT_TRUE(rig.has_line(
      "out: [gpu] Scripted: card: KYVHash window s22 measured +26.3 % against 16 - kept for now: "
      "16 measured differently before and after, so the next start measures again"));
  // With no file written, the next start finds no choice and measures again, as the line above
  // promises.
  EXPECT_FALSE(fs::exists(*rig.path));
  const auto events = rig.tables();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].window, 122u);
  EXPECT_EQ(events[1].mib, 4128u);
  EXPECT_EQ(events[1].tried, 122u);
}

TEST(TuneSwitch, AFailedCandidateFallsBackToTheNextAndThenTo16) {
  TuneRig rig;
  rig.script->failing_windows = {122, 120, 117, 22, 20, 19, 18};
  Tune tune = rig.make();
  tune.decide(*rig.card);
  TuneRig::feed(tune, Window{16}, 500, 90);
  TuneRig::feed(tune, Window{16}, 100, 60);
  ASSERT_EQ(tune.pending_switch(), Window{122});
  // Each failure tries the next window of the list, of either kind; when none is left the card
  // stays at 16 and remembers the window tried last.
  tune.apply_switches(*rig.card);
  // The tuning writes s22, while the device's own error text carries the plain code 122.
  EXPECT_TRUE(rig.has_line(
      "err: [gpu] Scripted: card: switching to KYVHash window s22 failed: no room for window "
      "122"));
  EXPECT_TRUE(rig.has_line("out: [gpu] Scripted: card: trying KYVHash window s20 instead"));
  EXPECT_TRUE(rig.has_line("out: [gpu] Scripted: card: trying KYVHash window 22 instead"));
  EXPECT_TRUE(rig.has_line("out: [gpu] Scripted: card: staying at KYVHash window 16"));
  // One call goes through the whole list. A window that fails to load says nothing about speed, so
  // s20 and s17 are tried here, although a measured loss of s22 would skip them.
  EXPECT_EQ(rig.script->prepared, (std::vector<std::uint32_t>{122, 120, 117, 22, 20, 19, 18}));
  EXPECT_FALSE(tune.in_progress());
  EXPECT_FALSE(tune.pending_switch());
  EXPECT_EQ(tune.target_window(), Window{16});
  const auto stored = tuning::read_all(*rig.path);
  ASSERT_TRUE(stored.contains(KEY));
  // Both rates are 0 because no candidate was measured. Storing 16 all the same keeps the next
  // start from trying the whole list again.
  EXPECT_EQ(stored.at(KEY), (choice(16, 0, 18, 0)));
}

TEST(TuneFinish, AChoiceThatCannotBeStoredIsReported) {
  struct Case {
    const char* name;
    bool no_path;
    std::string error;  // the text in parentheses starts with this
  };
  for (const Case& c :
       {Case{"NoFolderAtAll", true, "no cache directory"}, Case{"FolderUnderAFile", false, ""}}) {
    SCOPED_TRACE(c.name);
    TuneRig rig;
    fs::create_directories(rig.dir);
    // The stream is a temporary and closes at the end of the statement, so the file is on disk
    // before the tuning runs. The folder has to exist first, since ofstream doesn't create one.
    std::ofstream(rig.dir / "blocker") << "a file, not a folder";
    // A folder can't be created below a regular file, so storing fails whatever rights the test
    // runs with.
    rig.path = c.no_path ? std::nullopt : std::optional(rig.dir / "blocker" / "tuning.json");
    Tune tune = rig.make();
    tune.decide(*rig.card);
    // Hands over the final action directly, which skips the measuring phases and goes straight to
    // storing and reporting.
    tune.act(gpu_worker::tune_action::Finish{true, choice(16, 100, 122, 90)});
    const auto errors = rig.lines("err: ");
    ASSERT_EQ(errors.size(), 1u);
    const std::string prefix = "err: [gpu] Scripted: card: could not remember the tuned window (";
    EXPECT_EQ(errors[0].rfind(prefix + c.error, 0), 0u) << errors[0];
    // The start and the end of the line are checked separately, because the reason between them
    // can come from the system and differ by platform.
    EXPECT_TRUE(errors[0].ends_with(") - it measures again next time"));
    // The result is still announced: a failed write costs the memory of the choice, not the
    // outcome itself. 90 against 100 gives the -10.0 %.
    EXPECT_TRUE(rig.has_line(
        "out: [gpu] Scripted: card: KYVHash window s22 measured -10.0 % against 16 - staying at "
        "16"));
  }
}

}  // namespace
