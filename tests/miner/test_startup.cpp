// Start-up decisions: the environment copy, the pool account, an empty GPU list, the thread
// plan, the start-up report and the reconnect back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "main/args.hpp"
#include "main/startup.hpp"
#include "main/version.hpp"
#include "platform/process.hpp"
#include "shared/intensity.hpp"

namespace {

using miner::Args;
using miner::BackendKind;

// Exercises the planning step alone: the snapshot and the exact-name lookup are passed in, so the
// outcome does not depend on the environment the test runs in.
TEST(EnvCopy, FindsANameThatDiffersOnlyInLetterCase) {
  const std::map<std::string, std::string> present = {{"KYV_USER", "exact"}};
  // Stands in for an exact, case-sensitive read of the environment. KYV_USER exists here and not
  // in the snapshot, so it is this lookup that keeps "kyv_user" from being copied.
  const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = present.find(name);
    return it == present.end() ? std::nullopt : std::optional(it->second);
  };
  const std::vector<platform::EnvEntry> snapshot = {
      {"PATH", "/bin"},
      {"kyv_pool", "lower:1"},
      {"Kyv_Pool", "second:2"},     // the first match wins
      {"kyv_user", "ignored"},      // the exact name exists
      {"KYV_WORKERS", "too long"},  // same letters, different length
      {"kyv_require_gpu", "true"},  // not one of the ten
      {"kyv_tuning_file", "/x"},
      {"KYV-MODE", "solo"},  // '-' is not '_'
      {"kYv_ThReAdS", "3"},
  };
  // Of the nine entries only "kyv_pool" and "kYv_ThReAdS" give a copy. Each copy carries the
  // upper-case name to set and the value found under the other spelling.
  const auto copies = miner::plan_env_copies(snapshot, lookup);
  // An assertion rather than an expectation, because the lines below index both elements and would
  // read past the end of a shorter vector.
  ASSERT_EQ(copies.size(), 2U);
  // In the order of the ten names: KYV_POOL before KYV_THREADS.
  EXPECT_EQ(copies[0].name, "KYV_POOL");
  EXPECT_EQ(copies[0].value, "lower:1");
  EXPECT_EQ(copies[1].name, "KYV_THREADS");
  EXPECT_EQ(copies[1].value, "3");
}

// Runs the whole path on the real process environment: set a lower-case name, copy it to its
// upper-case form, then let the parser pick it up without any command-line option.
TEST(EnvCopy, ALowerCaseVariableReachesTheParser) {
  // Both spellings are cleared first. An upper-case value inherited from the shell would count as
  // already present, and the lower-case one would then not be copied.
  for (const char* name : {"KYV_POOL", "kyv_pool", "KYV_INTENSITY", "kyv_intensity"}) {
    ASSERT_TRUE(platform::unset_env(name));
  }
  ASSERT_TRUE(platform::set_env("kyv_pool", "lower.example:3111"));
  ASSERT_TRUE(platform::set_env("kyv_intensity", "40"));
  // The copy has to come before try_parse, which gets its values here from the upper-case names.
  ASSERT_TRUE(miner::copy_env_case_insensitive());
  EXPECT_EQ(platform::get_env("KYV_POOL"), "lower.example:3111");
  const auto parsed = Args::try_parse({"kyv-miner"});
  ASSERT_TRUE(parsed) << parsed.error().err;
  EXPECT_EQ(parsed->pool, "lower.example:3111");
  EXPECT_EQ(parsed->intensity, 40U);
  // The environment is shared by the whole process, so values left behind would leak into any
  // later test that parses arguments or reads these names.
  for (const char* name : {"KYV_POOL", "kyv_pool", "KYV_INTENSITY", "kyv_intensity"}) {
    ASSERT_TRUE(platform::unset_env(name));
  }
}

// Builds arguments holding only the account fields. A nullopt means the option was not given,
// which resolve_user treats differently from an empty string.
Args account(std::optional<std::string> user, std::optional<std::string> wallet,
             std::optional<std::string> rig) {
  Args args;
  args.user = std::move(user);
  args.wallet = std::move(wallet);
  args.rig = std::move(rig);
  return args;
}

// The user text is taken as it is and hides both wallet and rig. Without it the result is the
// wallet, followed by a dot and the rig when the rig is not empty, so "W" with "R" gives "W.R" and
// "W" with "" gives just "W".
TEST(ResolveUser, UserWinsThenWalletWithItsRig) {
  const struct {
    Args args;
    std::string user;
  } cases[] = {
      {account("U", std::nullopt, std::nullopt), "U"},
      {account("U", "W", "R"), "U"},
      {account("", "W", std::nullopt), ""},  // given, even empty, it is used unchanged
      {account(std::nullopt, "W", std::nullopt), "W"},
      {account(std::nullopt, "W", ""), "W"},
      {account(std::nullopt, "W", "R"), "W.R"},
      {account(std::nullopt, " W ", " R "), " W . R "},  // nothing trimmed
  };
  for (const auto& c : cases) {
    const auto user = miner::resolve_user(c.args);
    ASSERT_TRUE(user);
    EXPECT_EQ(*user, c.user);
  }
  // A rig only qualifies a wallet, so a rig on its own is an error and not an account.
  const auto missing = miner::resolve_user(account(std::nullopt, std::nullopt, "R"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "kyv-miner: set --user <address[.rig]>, or --wallet with an optional --rig");
}

TEST(ResolvePool, GivenPoolOrTheDefaultHostWithTheModesPort) {
  Args args;
  const std::string host(miner::DEFAULT_POOL_HOST);
  EXPECT_EQ(miner::resolve_pool(args), host + ":3111");
  args.mode = miner::Mode::solo;
  EXPECT_EQ(miner::resolve_pool(args), host + ":3112");
  // The mode is still solo here, so this also shows that a given pool keeps its own port, 4444,
  // and is not changed to 3112.
  args.pool = "my.pool:4444";
  EXPECT_EQ(miner::resolve_pool(args), "my.pool:4444");
}

// Having no GPU is fatal or not depending on the backend. The automatic choice falls back to the
// CPU with status 0 unless a GPU is required, while an explicitly chosen GPU backend ends with
// status 1.
TEST(NoGpu, EachBackendHasItsOutcome) {
  const auto soft = miner::on_no_gpu(BackendKind::auto_, false);
  EXPECT_EQ(soft.exit_status, 0);
  EXPECT_EQ(soft.stdout_line, "[gpu] no GPU found - mining on CPU");
  EXPECT_TRUE(soft.stderr_lines.empty());

  const auto required = miner::on_no_gpu(BackendKind::auto_, true);
  EXPECT_EQ(required.exit_status, 1);
  EXPECT_EQ(
      required.stderr_lines,
      (std::vector<std::string>{"kyv-miner: no GPU found, and --require-gpu is set.",
                                "  On a container host this usually means the NVIDIA runtime",
                                "  is not in use, so no device ever reached the container."}));

  // The require flag changes neither status nor message for an explicit backend: asking for CUDA
  // or OpenCL already demands a device.
  for (const bool require : {false, true}) {
    const auto cuda = miner::on_no_gpu(BackendKind::cuda, require);
    EXPECT_EQ(cuda.exit_status, 1);
    EXPECT_EQ(cuda.stderr_lines, std::vector<std::string>{"kyv-miner: no CUDA device found"});
    const auto opencl = miner::on_no_gpu(BackendKind::opencl, require);
    EXPECT_EQ(opencl.exit_status, 1);
    EXPECT_EQ(opencl.stderr_lines, std::vector<std::string>{"kyv-miner: no OpenCL GPU found"});
  }
}

// Each row gives the inputs, then the expected mining and standby threads. With GPUs and 0 threads
// the count is cores - GPUs - 1, but at least 1: 8 cores and 2 GPUs give 5. For 4 cores and 8 GPUs
// the plain difference would be negative, which an unsigned count cannot hold, so the floor
// matters there. Standby threads appear only for the automatic backend with GPUs and no thread
// option.
TEST(ThreadPlan, FollowsThePlanTable) {
  const struct {
    std::size_t cores;
    std::size_t gpus;
    BackendKind backend;
    std::optional<std::size_t> threads;
    std::size_t mining;
    std::size_t standby;
  } cases[] = {
      // No GPU.
      {8, 0, BackendKind::cpu, 3, 3, 0},
      {8, 0, BackendKind::cpu, 0, 8, 0},
      {8, 0, BackendKind::cpu, std::nullopt, 8, 0},
      {8, 0, BackendKind::auto_, std::nullopt, 8, 0},
      {4, 0, BackendKind::auto_, 16, 16, 0},  // more than the cores when asked
      // GPUs with --threads N.
      {8, 1, BackendKind::auto_, 2, 2, 0},
      {8, 1, BackendKind::cuda, 2, 2, 0},
      {8, 1, BackendKind::opencl, 2, 2, 0},
      // GPUs with --threads 0: one core per GPU and one for the rest, at least one thread.
      {8, 2, BackendKind::auto_, 0, 5, 0},
      {8, 2, BackendKind::cuda, 0, 5, 0},
      {4, 8, BackendKind::auto_, 0, 1, 0},
      {2, 1, BackendKind::auto_, 0, 1, 0},
      {3, 1, BackendKind::opencl, 0, 1, 0},
      // GPUs without --threads.
      {8, 1, BackendKind::auto_, std::nullopt, 0, 8},
      {8, 1, BackendKind::cuda, std::nullopt, 0, 0},
      {8, 1, BackendKind::opencl, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const auto plan = miner::plan_threads(c.cores, c.gpus, c.backend, c.threads);
    // Names the row in a failure message, since all rows share the same expectations. "none" keeps
    // a missing thread option apart from an explicit 0.
    const std::string label = std::to_string(c.cores) + " cores, " + std::to_string(c.gpus) +
                              " GPUs, " + std::string(miner::backend_name(c.backend)) +
                              ", threads " + (c.threads ? std::to_string(*c.threads) : "none");
    EXPECT_EQ(plan.mining_threads, c.mining) << label;
    EXPECT_EQ(plan.standby_threads, c.standby) << label;
    EXPECT_EQ(plan.gpu_count, c.gpus) << label;
    EXPECT_EQ(plan.gpus_in_use, c.gpus > 0) << label;
    // The stride counts standby threads even though they are not mining yet: 8 cores with one GPU
    // on the automatic backend give 0 + 8 + 1 = 9.
    EXPECT_EQ(plan.stride(), c.mining + c.standby + c.gpus) << label;
  }
}

TEST(StartupReport, LinesAndEventOfAPlan) {
  const auto standby = miner::plan_threads(8, 1, BackendKind::auto_, std::nullopt);
  const std::vector<std::string> names = {"CUDA #0: NVIDIA GeForce RTX 3080"};
  EXPECT_EQ(miner::startup_lines(standby, names),
            (std::vector<std::string>{
                "kyv-miner " KYV_VERSION " - 1 GPU(s), 0 CPU thread(s)",
                "[gpu] found: CUDA #0: NVIDIA GeForce RTX 3080",
                "[cpu] 8 thread(s) standing by, to mine KYVHash should a GPU's kernel fail"}));
  // The event reports the backend as "gpu" although the plan was made with the automatic choice.
  // Standby threads go in cpu_fallback_threads, so cpu_threads stays 0.
  const auto event = miner::startup_event(standby, names);
  EXPECT_EQ(
      ipc::format_event(event),
      R"({"type":"startup","version":")" KYV_VERSION
      R"(","backend":"gpu","gpus":["CUDA #0: NVIDIA GeForce RTX 3080"],"cpu_threads":0,"cpu_fallback_threads":8})");

  // With no GPUs and no standby threads the report shrinks to the banner alone, and the event
  // keeps an empty gpus array rather than leaving the key out.
  const auto cpu = miner::plan_threads(6, 0, BackendKind::cpu, std::nullopt);
  EXPECT_EQ(miner::startup_lines(cpu, {}),
            std::vector<std::string>{"kyv-miner " KYV_VERSION " - 0 GPU(s), 6 CPU thread(s)"});
  EXPECT_EQ(ipc::format_event(miner::startup_event(cpu, {})),
            R"({"type":"startup","version":")" KYV_VERSION
            R"(","backend":"cpu","gpus":[],"cpu_threads":6,"cpu_fallback_threads":0})");
}

TEST(StartupReport, OneVersionTextInTheBannerAndTheUserAgent) {
  EXPECT_EQ(miner::VERSION, KYV_VERSION);
  EXPECT_EQ(miner::USER_AGENT, "kyv-miner/" KYV_VERSION);
}

// The second argument is the number of launches queued per GPU, and 0 leaves out the GPU line. At
// an intensity of 100 there is no output at all, whatever that number is.
TEST(StartupReport, IntensityLinesOnlyBelowAHundred) {
  EXPECT_EQ(miner::intensity_lines(50, 1),
            (std::vector<std::string>{"[miner] intensity 50%",
                                      "[gpu] 1 kernel launch(es) queued per GPU"}));
  EXPECT_EQ(miner::intensity_lines(50, 0), std::vector<std::string>{"[miner] intensity 50%"});
  EXPECT_TRUE(miner::intensity_lines(100, 2).empty());
  EXPECT_EQ(shared::clamp_intensity(0), 1U);
  EXPECT_EQ(shared::clamp_intensity(1), 1U);
  EXPECT_EQ(shared::clamp_intensity(100), 100U);
  EXPECT_EQ(shared::clamp_intensity(250), 100U);
}

// The suggestion is intensity * (cards * 0.0001) / 100, so two cards at 50% ask for the same
// 0.0001 as one card at full intensity. With no CUDA card there is no suggestion. EXPECT_EQ
// compares doubles exactly, so regrouping the arithmetic could break these checks in the last bit.
TEST(StartupReport, SuggestedDifficultyScalesWithCudaCardsAndIntensity) {
  EXPECT_FALSE(miner::suggested_difficulty(100, 0));
  EXPECT_EQ(miner::suggested_difficulty(100, 1), 0.0001);
  EXPECT_EQ(miner::suggested_difficulty(50, 2), 50.0 * (2 * 0.0001) / 100.0);
  EXPECT_EQ(miner::suggested_difficulty(0, 1), 1.0 * 0.0001 / 100.0);  // clamped to 1
}

TEST(StartupReport, ProbeLineQuotesEachName) {
  EXPECT_EQ(miner::probe_line({}, 4, "baseline"), "GPUs: [], CPU cores: 4, CPU path: baseline");
  EXPECT_EQ(miner::probe_line({"CUDA #0: A", "OpenCL 0.0: A"}, 16, "avx512_ifma"),
            R"(GPUs: ["CUDA #0: A", "OpenCL 0.0: A"], CPU cores: 16, CPU path: avx512_ifma)");
  // The name holds real quote, backslash and tab characters. The expected text is a raw string, so
  // each of them must come out as a two-character escape.
  EXPECT_EQ(miner::probe_line({"odd \"name\"\\\t"}, 1, "bmi2_adx"),
            R"(GPUs: ["odd \"name\"\\\t"], CPU cores: 1, CPU path: bmi2_adx)");
}

// A MiB is 1048576 bytes: 6907648 bytes are about 6.59 MiB and round up to 7, while 268775680 are
// about 256.32 and round down to 256. Times are rounded to a tenth of a second, so 41960 ms reads
// 42.0.
TEST(StartupReport, TablesReadyLineRoundsToWholeMiB) {
  using std::chrono::milliseconds;
  EXPECT_EQ(miner::tables_ready_line(false, 6907648, milliseconds(1234)),
            "[cpu] KYVHash tables ready and self-tested (compact, 7 MiB) in 1.2 s");
  EXPECT_EQ(miner::tables_ready_line(true, 268775680, milliseconds(41960)),
            "[cpu] KYVHash tables ready and self-tested (fast, 256 MiB) in 42.0 s");
  EXPECT_EQ(miner::tables_failed_message("could not build"),
            "KYVHash: NOT mining - could not build");
}

// The caller passes in both the time of authorisation, or nullopt if the connection never got that
// far, and the current time, so the test covers minutes without sleeping.
TEST(Backoff, DoublesToAMinuteAndResetsAfterAMinuteAuthorised) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;

  miner::Backoff failing;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(failing.next_wait(std::nullopt, t0));
  }
  // The seventh wait would be 64 s and is capped at 60, where the later ones stay.
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));

  // After three failures, a connection authorised for exactly 60 s starts again at 1 s; one
  // authorised for 59.999 s does not.
  miner::Backoff reset;
  for (int i = 0; i < 3; ++i) {
    (void)reset.next_wait(std::nullopt, t0);
  }
  // The three failures used up 1, 2 and 4, so the next wait would have been 8. The reset restarts
  // the whole sequence, which is why the following failure waits 2.
  EXPECT_EQ(reset.next_wait(t0, t0 + 60s), 1U);
  EXPECT_EQ(reset.next_wait(std::nullopt, t0), 2U);

  miner::Backoff early;
  for (int i = 0; i < 3; ++i) {
    (void)early.next_wait(std::nullopt, t0);
  }
  EXPECT_EQ(early.next_wait(t0, t0 + 59999ms), 8U);
  // A connection that ended too early counts as one more failure, so the doubling goes on from 8
  // to 16.
  EXPECT_EQ(early.next_wait(t0, t0 + 59s), 16U);
}

TEST(Backoff, LinesOfTheReconnectLoop) {
  EXPECT_EQ(miner::connection_error_line("connect to p:1: Connection refused", 4),
            "[pool] connection error: connect to p:1: Connection refused - reconnecting in 4s");
  EXPECT_EQ(miner::reconnect_message(60), "connection lost, retrying in 60s");
  EXPECT_EQ(miner::dropped_shares_line(3),
            "[pool] dropped 3 queued share(s) from the previous connection");
}

}  // namespace
