// The idle and stall watchdogs' decisions on scripted per-GPU values in Shared, with an
// injected clock, and their loops with injected sleeps and exit.
// Test labels: concurrency
#include <gtest/gtest.h>
#include <expected>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "support/recording_output.hpp"
#include "watchdog/watchdog.hpp"

namespace {

using shared::ALGO_KYVHASH;
using shared::ALGO_NONE;
using shared::ALGO_SHA256D;
using testing_support::RecordingOutput;
using watchdog::detail::StallEvent;
using Kind = watchdog::detail::StallEvent::Kind;

struct Rig {
  std::shared_ptr<testing_support::ManualClock> clock;
  std::shared_ptr<RecordingOutput> out;
  shared::ShareReceiver receiver;
  std::shared_ptr<shared::Shared> shared;

  // The error lines printed so far, without the "err: " tag.
  std::vector<std::string> errors() const {
    std::vector<std::string> lines;
    for (const auto& item : out->log()) {
      if (item.rfind("err: ", 0) == 0) {
        lines.push_back(item.substr(5));
      }
    }
    return lines;
  }

  // Publishes a job at `at_us` on the rig's clock (a first job of a connection starts then).
  void publish(shared::Algo algo, std::uint64_t at_us = 0) {
    clock->set(std::chrono::microseconds(at_us));
    shared::MinerJob job;
    job.job_id = "job";
    job.algo = algo;
    job.version = algo == ALGO_KYVHASH ? 0x20000800 : 0x20000000;
    job.nbits = 0x1d00ffff;
    shared->board().publish_job(job);
  }

  // GPU `slot` able to mine KYVHash since `ready_at`, its last launch done at `done`.
  void make_capable(std::size_t slot, std::uint64_t ready_at, std::uint64_t done = 0) {
    shared->gpus().set_capable(slot, ALGO_KYVHASH, ready_at);
    shared->gpus().launch_done(slot, done);
  }

  watchdog::SharedParts parts() const {
    return {shared->board(), shared->gpus(), shared->cpu(), shared->clock(), shared->output()};
  }
};

// `cpu_reason`: why the CPU cannot hash KYVHash (the tables failed), nothing when it can.
Rig make_rig(std::size_t gpus, std::size_t mining, std::size_t standby,
             std::optional<std::string> cpu_reason = {}) {
  auto [sender, receiver] = shared::make_share_queue(16);
  auto out = std::make_shared<RecordingOutput>();
  shared::SharedConfig config;
  config.gpu_count = gpus;
  config.mining_threads = mining;
  config.standby_threads = standby;
  config.gpu_planned[ALGO_KYVHASH] = gpus > 0;
  config.cpu_can_mine = [cpu_reason](shared::Algo algo) -> std::expected<void, std::string> {
    if (algo != ALGO_KYVHASH) {
      return std::unexpected("only KYVHash is mined");
    }
    if (cpu_reason) {
      return std::unexpected(*cpu_reason);
    }
    return {};
  };
  auto clock = std::make_shared<testing_support::ManualClock>();
  config.now = clock->now_fn();
  auto record = std::make_shared<shared::Shared>(std::move(sender), config, out);
  return {clock, out, std::move(receiver), record};
}

// --- idle watchdog --------------------------------------------------------------------------

TEST(IdleWatchdog, ExitsOnlyWhenNothingAtAllMines) {
  struct Case {
    const char* what;
    std::uint32_t alive;
    std::size_t mining;
    std::size_t standby;
    shared::Algo algo;
    std::optional<std::string> cpu_reason;
    bool capable_gpu;  // one GPU able to mine KYVHash, not stalled
    bool stalled;      // ... and stalled
    std::optional<std::string> label;
  };
  const std::string failed = "KYVHash self-test failed";
  const Case cases[] = {
      {"a live worker, even with nothing else", 1, 0, 0, ALGO_NONE, {}, false, false, {}},
      {"a live worker of a stalled GPU", 1, 0, 0, ALGO_KYVHASH, {}, true, true, {}},
      {"SHA256d with CPU threads", 0, 4, 0, ALGO_SHA256D, {}, false, false, "SHA256d"},
      {"KYVHash on 8 stand-by threads", 0, 0, 8, ALGO_KYVHASH, {}, false, false, {}},
      {"KYVHash without any CPU thread", 0, 0, 0, ALGO_KYVHASH, {}, false, false, "KYVHash"},
      {"KYVHash with failed tables", 0, 4, 0, ALGO_KYVHASH, failed, false, false, "KYVHash"},
      {"KYVHash on mining threads", 0, 4, 0, ALGO_KYVHASH, {}, false, false, {}},
      {"stand-by threads while an unstalled GPU is counted able",
       0,
       0,
       8,
       ALGO_KYVHASH,
       {},
       true,
       false,
       "KYVHash"},
      {"stand-by threads while that GPU is stalled", 0, 0, 8, ALGO_KYVHASH, {}, true, true, {}},
      {"no job yet and no CPU thread", 0, 0, 0, ALGO_NONE, {}, false, false, "this job"},
      {"no job yet, stand-by threads", 0, 0, 2, ALGO_NONE, {}, false, false, {}},
  };
  for (const auto& c : cases) {
    Rig rig = make_rig(1, c.mining, c.standby, c.cpu_reason);
    rig.shared->gpus().set_workers_alive(c.alive);
    if (c.algo != ALGO_NONE) {
      rig.publish(c.algo);
    }
    if (c.capable_gpu) {
      rig.make_capable(0, 1);
      if (c.stalled) {
        rig.shared->gpus().mark_stalled(0, 5);
      }
    }
    EXPECT_EQ(watchdog::detail::idle_check(rig.parts()), c.label) << c.what;
  }
}

struct Exited {
  int status;
};

TEST(IdleWatchdog, ChecksEveryTenSecondsThenExitsWithTheThreeLines) {
  Rig rig = make_rig(1, 0, 0);
  rig.shared->gpus().set_workers_alive(1);
  rig.publish(ALGO_KYVHASH);
  std::vector<std::chrono::seconds> sleeps;
  watchdog::detail::Hooks hooks;
  hooks.sleep = [&](std::chrono::seconds s) {
    sleeps.push_back(s);
    if (sleeps.size() == 3) {
      rig.shared->gpus().set_workers_alive(0);  // the last GPU worker ends
    }
  };
  hooks.now_us = [] { return std::uint64_t{0}; };
  hooks.exit = [](int status) { throw Exited{status}; };
  try {
    watchdog::detail::run_idle_watchdog(rig.parts(), hooks);
  } catch (const Exited& exited) {
    EXPECT_EQ(exited.status, 1);
  }
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, std::chrono::seconds(10)));
  EXPECT_EQ(rig.errors(),
            std::vector<std::string>{
                "kyv-miner: every GPU worker has stopped and the CPU is not mining KYVHash - \n"
                "nothing is being mined. Exiting with an error so this is noticed.\n"
                "Common causes: a driver too old for the kernel, or a GPU that fell off the bus."});
}

// --- stall watchdog -------------------------------------------------------------------------

const std::vector<std::string> NAMES = {"CUDA #0: RTX A", "CUDA #1: RTX B"};

std::string stall_line(const std::string& gpu, std::uint64_t seconds, const std::string& middle) {
  return "[gpu] " + gpu + ": no launch finished in " + std::to_string(seconds) +
         " s - its kernel is still loading, or the card or its driver stopped answering. " +
         middle +
         " It takes KYVHash back as soon as a launch finishes. If this keeps happening, report "
         "it with this log.";
}

TEST(StallWatchdog, MoreThanNinetySecondsWithoutALaunchMarksTheGpu) {
  Rig rig = make_rig(1, 0, 4);
  rig.publish(ALGO_KYVHASH, 500'000);
  rig.make_capable(0, 200'000, 1'000'000);

  // Exactly 90 s since the last launch: not yet.
  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 91'000'000).empty());
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 0u);

  const std::uint64_t generation = rig.shared->board().job_generation();
  EXPECT_EQ(watchdog::detail::stall_check(rig.parts(), NAMES, 91'000'001),
            (std::vector<StallEvent>{{Kind::stalled, 0, 90}}));
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 91'000'001u);
  EXPECT_EQ(rig.shared->board().job_generation(), generation + 1);  // capability_changed
  EXPECT_EQ(rig.errors(), std::vector<std::string>{stall_line("CUDA #0: RTX A", 90,
                                                              "The CPU mines KYVHash meanwhile.")});

  // Still no launch: stays marked, nothing more said.
  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 200'000'000).empty());
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 91'000'001u);

  // A launch finishes after the mark.
  rig.shared->gpus().launch_done(0, 205'000'000);
  EXPECT_EQ(watchdog::detail::stall_check(rig.parts(), NAMES, 206'000'000),
            (std::vector<StallEvent>{{Kind::resumed, 0, 0}}));
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 0u);
  EXPECT_EQ(rig.shared->board().job_generation(), generation + 2);
  EXPECT_EQ(rig.errors().back(),
            "[gpu] CUDA #0: RTX A: a launch finished again - it mines "
            "KYVHash again.");
}

TEST(StallWatchdog, CountsFromTheLatestOfLaunchReadyTimeAndJobStart) {
  Rig rig = make_rig(1, 0, 0);
  rig.publish(ALGO_KYVHASH, 0);

  // Without the capability (kernel still loading) the GPU is never marked.
  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 500'000'000).empty());

  // Able from 400 s on: its 90 s count from then.
  rig.make_capable(0, 400'000'000);
  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 490'000'000).empty());

  // The connection drops; a job arrives at 480 s: counted from the job's start.
  rig.shared->board().clear_job();
  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 495'000'000).empty());
  rig.publish(ALGO_KYVHASH, 480'000'000);
  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 570'000'000).empty());
  EXPECT_EQ(watchdog::detail::stall_check(rig.parts(), NAMES, 575'500'000),
            (std::vector<StallEvent>{{Kind::stalled, 0, 95}}));
  // No CPU thread at all: the other middle sentence.
  EXPECT_EQ(rig.errors(), std::vector<std::string>{stall_line(
                              "CUDA #0: RTX A", 95,
                              "No CPU threads stand in for it (they do in --backend auto).")});
}

TEST(StallWatchdog, TwoStallsInOneCheckGiveOneAnnouncementAndTwoLinesInSlotOrder) {
  Rig rig = make_rig(3, 0, 2);
  rig.publish(ALGO_KYVHASH, 0);
  rig.make_capable(0, 1'000'000);
  rig.make_capable(2, 2'000'000);  // slot 2 has no display name
  const std::uint64_t generation = rig.shared->board().job_generation();

  EXPECT_EQ(watchdog::detail::stall_check(rig.parts(), NAMES, 100'000'000),
            (std::vector<StallEvent>{{Kind::stalled, 0, 99}, {Kind::stalled, 2, 98}}));
  EXPECT_EQ(rig.shared->board().job_generation(), generation + 1);
  // Every able GPU is stalled, so the stand-by threads mine.
  EXPECT_EQ(rig.errors(), (std::vector<std::string>{
                              stall_line("CUDA #0: RTX A", 99, "The CPU mines KYVHash meanwhile."),
                              stall_line("GPU 2", 98, "The CPU mines KYVHash meanwhile.")}));
}

TEST(StallWatchdog, WithdrawnCapabilityUnmarksSilently) {
  Rig rig = make_rig(1, 1, 0);
  rig.publish(ALGO_KYVHASH);
  rig.make_capable(0, 0, 0);
  rig.shared->gpus().mark_stalled(0, 100'000'000);
  rig.shared->gpus().clear_capable(0, ALGO_KYVHASH);  // its worker gave up
  rig.shared->gpus().launch_done(0, 150'000'000);
  const std::uint64_t generation = rig.shared->board().job_generation();

  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 200'000'000).empty());
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 0u);
  EXPECT_EQ(rig.shared->board().job_generation(), generation);
  EXPECT_TRUE(rig.errors().empty());
}

TEST(StallWatchdog, WithoutAJobNothingIsNewlyMarkedButLaunchesStillUnmark) {
  Rig rig = make_rig(2, 0, 0);
  rig.make_capable(0, 0, 0);
  rig.make_capable(1, 0, 0);
  rig.shared->gpus().mark_stalled(1, 50'000'000);
  rig.shared->gpus().launch_done(1, 60'000'000);

  // No algorithm yet, no job.
  EXPECT_EQ(watchdog::detail::stall_check(rig.parts(), NAMES, 400'000'000),
            (std::vector<StallEvent>{{Kind::resumed, 1, 0}}));
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 0u);
  EXPECT_EQ(rig.errors(), std::vector<std::string>{"[gpu] CUDA #1: RTX B: a launch finished "
                                                   "again - it mines the job again."});

  // An algorithm is known, but the job was cleared: still no mark.
  rig.publish(ALGO_KYVHASH);
  rig.shared->board().clear_job();
  EXPECT_TRUE(watchdog::detail::stall_check(rig.parts(), NAMES, 800'000'000).empty());
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 0u);
}

TEST(StallWatchdog, ChecksEveryFiveSecondsOnTheInjectedClock) {
  Rig rig = make_rig(1, 0, 0);
  rig.publish(ALGO_KYVHASH, 0);
  rig.make_capable(0, 0, 0);
  struct Stop {};
  std::vector<std::chrono::seconds> sleeps;
  std::uint64_t clock = 0;
  watchdog::detail::Hooks hooks;
  hooks.sleep = [&](std::chrono::seconds s) {
    if (sleeps.size() == 20) {
      throw Stop{};
    }
    sleeps.push_back(s);
    clock += static_cast<std::uint64_t>(s.count()) * 1'000'000;
  };
  hooks.now_us = [&] { return clock; };
  hooks.exit = [](int) { throw Stop{}; };
  EXPECT_THROW(watchdog::detail::run_stall_watchdog(NAMES, rig.parts(), hooks), Stop);
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(20, std::chrono::seconds(5)));
  // 90 s exactly at the 18th check does not count; the 19th, at 95 s, marks.
  EXPECT_EQ(rig.shared->gpus().gpu_stalled_since_us(0), 95'000'000u);
  EXPECT_EQ(rig.errors().size(), 1u);
}

}  // namespace
