// The shared mining state: job publication and hand-out, the generation counter, the best share,
// capability changes, the announcement of where an algorithm is mined and the share queue.
// Test labels: concurrency

#include <gtest/gtest.h>
#include <expected>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "shared/announcer.hpp"
#include "shared/best_share.hpp"
#include "shared/clock.hpp"
#include "shared/counters.hpp"
#include "shared/found_shares.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "support/recording_output.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::RecordingOutput;

constexpr const char* NOT_KYVHASH =
    "the job's version lacks bit 11 (0x800), and KYVHash is the only proof of work this miner "
    "mines";

struct Rig {
  std::shared_ptr<RecordingOutput> out;
  shared::ShareReceiver receiver;
  std::shared_ptr<shared::Shared> shared;
};

// A record with the given plan; `cpu_reason` is what the CPU reports for KYVHash.
Rig make_rig(shared::SharedConfig config = {}, std::optional<std::string> cpu_reason = {},
             bool json = false, std::size_t capacity = shared::SHARE_QUEUE_CAPACITY) {
  auto [sender, receiver] = shared::make_share_queue(capacity);
  auto out = std::make_shared<RecordingOutput>(json);
  config.cpu_can_mine = [cpu_reason](shared::Algo algo) -> std::expected<void, std::string> {
    if (algo != shared::ALGO_KYVHASH) {
      return std::unexpected(NOT_KYVHASH);
    }
    if (cpu_reason) {
      return std::unexpected(*cpu_reason);
    }
    return {};
  };
  auto record = std::make_shared<shared::Shared>(std::move(sender), config, out);
  return {out, std::move(receiver), record};
}

shared::MinerJob job_of(shared::Algo algo, std::optional<std::uint32_t> height = {},
                        std::uint32_t nbits = 0x1d00ffff) {
  shared::MinerJob job;
  job.job_id = "job";
  job.algo = algo;
  job.version = algo == shared::ALGO_KYVHASH ? 0x20000800
                : algo == shared::ALGO_SHA3  ? 0x20001000
                                             : 0x20000000;
  job.nbits = nbits;
  job.height = height;
  return job;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& log, std::string prefix) {
  std::vector<std::string> out;
  for (const auto& item : log) {
    if (item.rfind(prefix, 0) == 0) {
      out.push_back(item);
    }
  }
  return out;
}

TEST(PublishJob, ReportsEachNewHeightWithItsDifficulty) {
  auto rig = make_rig({.mining_threads = 1});
  struct Step {
    std::optional<std::uint32_t> height;
    std::uint32_t nbits;
    std::vector<std::string> expected;  // height lines and events
  };
  const std::vector<Step> steps = {
      {0, 0x1d00ffff, {}},  // a first job at height 0 is not new
      {100,
       0x1d00ffff,
       {"height: 100 1.000000", "out: [pool] now working on block #100, difficulty 1.000"}},
      {100, 0x1d00ffff, {}},
      {std::nullopt, 0x1d00ffff, {}},
      {101,
       0x1b0404cb,
       {"height: 101 16307.420939", "out: [pool] now working on block #101, difficulty 16307.421"}},
      {102,
       0x1d80ffff,
       {"height: 102 0.000000", "out: [pool] now working on block #102, difficulty 0.000"}},
      {103,
       0x1d09fff6,
       {"height: 103 0.100000", "out: [pool] now working on block #103, difficulty 0.100"}},
      {104,
       0x1d13ffec,
       {"height: 104 0.050000", "out: [pool] now working on block #104, difficulty 5.00e-2"}},
      {105,
       0x207fffff,
       {"height: 105 0.000000", "out: [pool] now working on block #105, difficulty 4.66e-10"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rig.out->clear();
    rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH, steps[i].height, steps[i].nbits));
    auto log = rig.out->log();
    std::vector<std::string> got = lines_starting(log, "height: ");
    for (const auto& line : lines_starting(log, "out: [pool]")) {
      got.push_back(line);
    }
    EXPECT_EQ(got, steps[i].expected) << "step " << i;
    EXPECT_EQ(rig.shared->counters().snapshot().last_nbits, steps[i].nbits);
  }
  EXPECT_EQ(rig.shared->counters().snapshot().last_height, 105u);
}

TEST(PublishJob, JsonModeKeepsTheEventAndDropsTheLine) {
  auto rig = make_rig({.mining_threads = 1}, {}, /*json=*/true);
  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH, 7));
  EXPECT_EQ(rig.out->log(), (std::vector<std::string>{"height: 7 1.000000", "pow: KYVHash cpu",
                                                      "status: mining KYVHash: mining on CPU"}));
}

TEST(PublishJob, AnnouncesOnlyAlgorithmChangesAndClearsTheBestShare) {
  auto rig = make_rig({.mining_threads = 2});
  rig.shared->shares().record_share(shared::ALGO_KYVHASH, 5.0, 0x1d00ffff,
                                    false);  // before any job
  ASSERT_TRUE(rig.shared->best().best_share());

  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.out->log(),
            (std::vector<std::string>{"out: [miner] KYVHash: mining on CPU", "pow: KYVHash cpu",
                                      "status: mining KYVHash: mining on CPU"}));
  // The first algorithm does not clear what was found before it.
  EXPECT_TRUE(rig.shared->best().best_share());

  rig.out->clear();
  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  EXPECT_TRUE(rig.out->log().empty());

  rig.shared->board().publish_job(job_of(shared::ALGO_SHA256D));
  const std::string not_mining = std::string("SHA256d: NOT mining - ") + NOT_KYVHASH;
  EXPECT_EQ(rig.out->log(),
            (std::vector<std::string>{"err: [miner] " + not_mining, "pow: SHA256d none",
                                      "status: error " + not_mining}));
  EXPECT_FALSE(rig.shared->best().best_share());
  EXPECT_EQ(rig.shared->board().current_algo(), shared::ALGO_SHA256D);

  rig.shared->shares().record_share(shared::ALGO_SHA256D, 3.0, 0x1d00ffff, false);
  ASSERT_TRUE(rig.shared->best().best_share());
  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  EXPECT_FALSE(rig.shared->best().best_share());
}

TEST(PublishJob, GenerationAndJobStart) {
  auto clock = std::make_shared<testing_support::ManualClock>();
  auto rig = make_rig({.mining_threads = 1, .now = clock->now_fn()});
  EXPECT_EQ(rig.shared->board().job_generation(), 0u);
  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.shared->board().job_generation(), 1u);
  const std::uint64_t first_start = rig.shared->board().job_started_us();
  clock->advance(2ms);
  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.shared->board().job_generation(), 2u);
  EXPECT_EQ(rig.shared->board().job_started_us(), first_start);  // a job was held

  rig.shared->board().clear_job();
  EXPECT_EQ(rig.shared->board().job_generation(), 3u);
  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  EXPECT_GT(rig.shared->board().job_started_us(), first_start);  // first job of a connection
}

TEST(RecordShare, KeepsTheBestOfTheCurrentAlgorithm) {
  auto rig = make_rig({.mining_threads = 1});
  struct Step {
    shared::Algo algo;
    double difficulty;
    bool is_block;
    std::optional<double> best_after;
    std::uint64_t blocks_after;
  };
  // Before the first job every share counts.
  const std::vector<Step> before_job = {
      {shared::ALGO_SHA256D, 0.0, false, std::nullopt, 0},
      {shared::ALGO_SHA256D, -1.0, true, std::nullopt, 1},
      {shared::ALGO_SHA256D, 2.0, false, 2.0, 1},
  };
  for (std::size_t i = 0; i < before_job.size(); ++i) {
    const auto& s = before_job[i];
    rig.shared->shares().record_share(s.algo, s.difficulty, 0x1d00ffff, s.is_block);
    const auto best = rig.shared->best().best_share();
    EXPECT_EQ(best ? std::optional(best->difficulty) : std::nullopt, s.best_after) << i;
    EXPECT_EQ(rig.shared->counters().snapshot().blocks_found, s.blocks_after) << i;
  }

  rig.shared->board().publish_job(
      job_of(shared::ALGO_KYVHASH));  // clears nothing: no algorithm before
  const std::vector<Step> with_job = {
      {shared::ALGO_KYVHASH, 1.5, false, 2.0, 1},  {shared::ALGO_KYVHASH, 4.0, false, 4.0, 1},
      {shared::ALGO_KYVHASH, 4.0, false, 4.0, 1},   // equal: the first one stays
      {shared::ALGO_KYVHASH, 0.001, true, 4.0, 2},  // a block candidate with a low difficulty
      {shared::ALGO_SHA256D, 99.0, true, 4.0, 2},   // another algorithm changes nothing
  };
  for (std::size_t i = 0; i < with_job.size(); ++i) {
    const auto& s = with_job[i];
    rig.shared->shares().record_share(s.algo, s.difficulty, 0x1b0404cb, s.is_block);
    const auto best = rig.shared->best().best_share();
    EXPECT_EQ(best ? std::optional(best->difficulty) : std::nullopt, s.best_after) << i;
    EXPECT_EQ(rig.shared->counters().snapshot().blocks_found, s.blocks_after) << i;
  }
  EXPECT_DOUBLE_EQ(rig.shared->best().best_share()->network_difficulty, 16307.420938523983);
}

TEST(WaitForJob, BlocksUntilAJobAndANewGeneration) {
  auto rig = make_rig({.mining_threads = 1});
  auto first = std::async(std::launch::async, [&] { return rig.shared->board().wait_for_job(); });
  EXPECT_EQ(first.wait_for(30ms), std::future_status::timeout);
  shared::MinerJob job = job_of(shared::ALGO_KYVHASH);
  job.job_id = "a";
  rig.shared->board().publish_job(job);
  auto [generation, got] = first.get();
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(got.job_id, "a");

  // Held job: returns at once.
  EXPECT_EQ(rig.shared->board().wait_for_job().first, 1u);

  // The current generation waits for the next publish.
  auto after =
      std::async(std::launch::async, [&] { return rig.shared->board().wait_for_job_after(1); });
  EXPECT_EQ(after.wait_for(30ms), std::future_status::timeout);
  job.job_id = "b";
  rig.shared->board().publish_job(job);
  EXPECT_EQ(after.get().second.job_id, "b");

  // A cleared job moves the generation on, but waiters keep waiting for the next job.
  rig.shared->board().clear_job();
  const std::uint64_t cleared = rig.shared->board().job_generation();
  auto next =
      std::async(std::launch::async, [&] { return rig.shared->board().wait_for_job_after(2); });
  auto current = std::async(std::launch::async, [&] { return rig.shared->board().wait_for_job(); });
  EXPECT_EQ(next.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(current.wait_for(1ms), std::future_status::timeout);
  job.job_id = "c";
  rig.shared->board().publish_job(job);
  EXPECT_EQ(next.get().first, current.get().first);
  EXPECT_EQ(rig.shared->board().job_generation(), cleared + 1);
}

TEST(CapabilityChanged, ReannouncesAndMovesWorkersOnlyForTheCurrentAlgorithm) {
  auto rig = make_rig({.gpu_count = 1, .standby_threads = 4, .gpu_planned = {false, false, true}});
  rig.shared->gpus().settle();

  // Before any job the current algorithm is none: nothing happens.
  rig.shared->board().capability_changed(shared::ALGO_KYVHASH);
  EXPECT_TRUE(rig.out->log().empty());

  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  rig.shared->board().clear_job();
  const std::uint64_t generation = rig.shared->board().job_generation();
  rig.out->clear();

  // No job held: announces, generation unchanged.
  rig.shared->gpus().set_capable(0, shared::ALGO_KYVHASH, 0);
  rig.shared->board().capability_changed(shared::ALGO_KYVHASH);
  EXPECT_EQ(rig.out->log(),
            (std::vector<std::string>{"out: [miner] KYVHash: mining on GPU", "pow: KYVHash gpu",
                                      "status: mining KYVHash: mining on GPU"}));
  EXPECT_EQ(rig.shared->board().job_generation(), generation);

  // Another algorithm: nothing at all.
  rig.out->clear();
  rig.shared->board().capability_changed(shared::ALGO_SHA256D);
  EXPECT_TRUE(rig.out->log().empty());

  // With a job: the generation moves and a waiting worker wakes.
  rig.shared->board().publish_job(job_of(shared::ALGO_KYVHASH));
  const std::uint64_t held = rig.shared->board().job_generation();
  auto waiter =
      std::async(std::launch::async, [&] { return rig.shared->board().wait_for_job_after(held); });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  rig.shared->board().capability_changed(shared::ALGO_KYVHASH);
  EXPECT_EQ(waiter.get().first, held + 1);
}

TEST(GpuMines, AStalledGpuDoesNotCount) {
  auto rig = make_rig({.gpu_count = 2, .gpu_planned = {false, false, true}});
  EXPECT_FALSE(rig.shared->gpus().gpu_mines(shared::ALGO_KYVHASH));
  rig.shared->gpus().set_capable(1, shared::ALGO_KYVHASH, 0);
  EXPECT_TRUE(rig.shared->gpus().gpu_mines(shared::ALGO_KYVHASH));
  EXPECT_FALSE(rig.shared->gpus().gpu_mines(shared::ALGO_SHA256D));
  // A stall mark on the GPU that cannot mine it changes nothing.
  rig.shared->gpus().mark_stalled(0, 5);
  EXPECT_TRUE(rig.shared->gpus().gpu_mines(shared::ALGO_KYVHASH));
  rig.shared->gpus().mark_stalled(1, 7);
  EXPECT_FALSE(rig.shared->gpus().gpu_mines(shared::ALGO_KYVHASH));
  rig.shared->gpus().unmark_stalled(1);
  EXPECT_TRUE(rig.shared->gpus().gpu_mines(shared::ALGO_KYVHASH));
  EXPECT_FALSE(rig.shared->gpus().gpu_mines(shared::ALGO_NONE));
}

TEST(GpuSlots, PreparingMarksCountOncePerSlotAndTellWhetherTheyWereSet) {
  shared::GpuSlots gpus(2);
  EXPECT_EQ(gpus.gpus_preparing(), 0u);
  gpus.mark_preparing(1);
  gpus.mark_preparing(1);
  gpus.mark_preparing(2);  // beyond the slots: not written
  EXPECT_EQ(gpus.gpus_preparing(), 1u);
  gpus.mark_preparing(0);
  EXPECT_EQ(gpus.gpus_preparing(), 2u);
  EXPECT_TRUE(gpus.unmark_preparing(1));
  EXPECT_FALSE(gpus.unmark_preparing(1));
  EXPECT_FALSE(gpus.unmark_preparing(2));
  EXPECT_EQ(gpus.gpus_preparing(), 1u);
}

TEST(Announce, DecidesWhereTheAlgorithmIsMined) {
  struct Case {
    const char* what;
    shared::SharedConfig config;
    std::uint32_t settled;
    bool gpu_able;
    bool gpu_stalled;
    std::optional<std::string> cpu_reason;
    shared::Algo algo;
    std::string line;  // with "out: " or "err: "
    std::string devices;
    std::string state;
    bool preparing = false;  // slot 0 (or slot 1 of two) is getting ready
  };
  const shared::SharedConfig two_gpus_no_cpu{.gpu_count = 2, .gpu_planned = {false, false, true}};
  const shared::SharedConfig one_gpu_standby{
      .gpu_count = 1, .standby_threads = 8, .gpu_planned = {false, false, true}};
  const shared::SharedConfig one_gpu_no_cpu{.gpu_count = 1, .gpu_planned = {false, false, true}};
  const shared::SharedConfig one_gpu_two_cpu{
      .gpu_count = 1, .mining_threads = 2, .gpu_planned = {false, false, true}};
  const shared::SharedConfig cpu_only{.mining_threads = 4};
  const shared::SharedConfig nothing{};
  const std::string no_bit11 = std::string("SHA256d: NOT mining - ") + NOT_KYVHASH;
  const Case cases[] = {
      {"GPU starting, no CPU threads",
       one_gpu_no_cpu,
       0,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: waiting for the GPU to start",
       "none",
       "preparing"},
      {"GPU starting, stand-by threads",
       one_gpu_standby,
       0,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on CPU until the GPU is ready",
       "cpu",
       "mining"},
      {"GPU starting, CPU broken", one_gpu_standby, 0, false, false, "broken", shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: waiting for the GPU to start", "none", "preparing"},
      {"GPU getting ready, no CPU threads",
       one_gpu_no_cpu,
       1,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: waiting for the GPU - its kernel is still loading",
       "none",
       "preparing",
       true},
      {"GPU getting ready, stand-by threads",
       one_gpu_standby,
       1,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on CPU until the GPU is ready",
       "cpu",
       "mining",
       true},
      {"GPU getting ready, mining threads",
       one_gpu_two_cpu,
       1,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on CPU until the GPU is ready",
       "cpu",
       "mining",
       true},
      {"one GPU mining, another getting ready",
       two_gpus_no_cpu,
       2,
       true,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on GPU",
       "gpu",
       "mining",
       true},

      {"GPU and CPU",
       one_gpu_two_cpu,
       1,
       true,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on GPU and CPU",
       "gpu+cpu",
       "mining"},
      {"GPU with stand-by threads",
       one_gpu_standby,
       1,
       true,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on GPU",
       "gpu",
       "mining"},
      {"GPU failed, stand-by threads",
       one_gpu_standby,
       1,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on CPU - the GPU is not ready for it, or failed its "
       "self-test",
       "cpu",
       "mining"},
      {"GPU stalled, stand-by threads",
       one_gpu_standby,
       1,
       true,
       true,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on CPU - the GPU is not ready for it, or failed its "
       "self-test",
       "cpu",
       "mining"},
      {"CPU only",
       cpu_only,
       0,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "out: [miner] KYVHash: mining on CPU",
       "cpu",
       "mining"},
      {"nothing runs",
       nothing,
       0,
       false,
       false,
       {},
       shared::ALGO_KYVHASH,
       "err: [miner] KYVHash: NOT mining - no GPU mines it and no CPU threads are running. Use "
       "--backend auto, or add --threads N",
       "none",
       "error"},
      {"CPU tables broken", cpu_only, 0, false, false, "tables broke", shared::ALGO_KYVHASH,
       "err: [miner] KYVHash: NOT mining - tables broke", "none", "error"},
      {"SHA256d",
       cpu_only,
       0,
       false,
       false,
       {},
       shared::ALGO_SHA256D,
       "err: [miner] " + no_bit11,
       "none",
       "error"},
      {"SHA3-256t with a GPU",
       one_gpu_two_cpu,
       1,
       true,
       false,
       {},
       shared::ALGO_SHA3,
       std::string("err: [miner] SHA3-256t: NOT mining - ") + NOT_KYVHASH,
       "none",
       "error"},
  };
  for (const auto& c : cases) {
    auto rig = make_rig(c.config, c.cpu_reason);
    for (std::uint32_t i = 0; i < c.settled; ++i) {
      rig.shared->gpus().settle();
    }
    if (c.gpu_able) {
      rig.shared->gpus().set_capable(0, shared::ALGO_KYVHASH, 0);
    }
    if (c.gpu_stalled) {
      rig.shared->gpus().mark_stalled(0, 1);
    }
    if (c.preparing) {
      rig.shared->gpus().mark_preparing(c.config.gpu_count - 1);
    }
    rig.shared->announcer().announce(c.algo);
    const std::string text = c.line.substr(std::string("out: [miner] ").size());
    EXPECT_EQ(rig.out->log(),
              (std::vector<std::string>{
                  c.line, "pow: " + std::string(shared::algo_name(c.algo)) + " " + c.devices,
                  "status: " + c.state + " " + text}))
        << c.what;
  }
}

TEST(Announce, JsonModeStillPrintsErrors) {
  auto rig = make_rig({}, {}, /*json=*/true);
  rig.shared->announcer().announce(shared::ALGO_KYVHASH);
  const auto log = rig.out->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("err: [miner] KYVHash: NOT mining", 0), 0u);

  auto ok = make_rig({.mining_threads = 1}, {}, /*json=*/true);
  ok.shared->announcer().announce(shared::ALGO_KYVHASH);
  EXPECT_EQ(ok.out->log(), (std::vector<std::string>{"pow: KYVHash cpu",
                                                     "status: mining KYVHash: mining on CPU"}));
}

shared::FoundShare share_numbered(std::uint32_t n, std::uint64_t session = 1) {
  shared::FoundShare share;
  share.job_id = "job";
  share.nonce = n;
  share.session = session;
  return share;
}

TEST(Submit, AFullQueueDropsAndWarnsOnce) {
  auto rig = make_rig({.mining_threads = 1}, {}, /*json=*/true);
  for (std::uint32_t i = 0; i < shared::SHARE_QUEUE_CAPACITY + 1; ++i) {
    rig.shared->shares().submit(share_numbered(i));
  }
  EXPECT_EQ(rig.shared->counters().snapshot().shares_dropped, 1u);
  const std::string warning =
      "err: [miner] submit queue full - dropping shares. The pool difficulty is too low for this "
      "hashrate; it should retarget shortly.";
  EXPECT_EQ(rig.out->log(), std::vector<std::string>{warning});
  rig.shared->shares().submit(share_numbered(9999));
  EXPECT_EQ(rig.shared->counters().snapshot().shares_dropped, 2u);
  EXPECT_EQ(rig.out->log().size(), 1u);

  // The queue kept the first 4096, in order.
  for (std::uint32_t i = 0; i < shared::SHARE_QUEUE_CAPACITY; ++i) {
    auto share = rig.receiver.try_recv();
    ASSERT_TRUE(share);
    ASSERT_EQ(share->nonce, i);
  }
  EXPECT_FALSE(rig.receiver.try_recv());
}

TEST(Submit, NoReceiverDropsTheShare) {
  auto rig = make_rig({.mining_threads = 1});
  rig.receiver = shared::ShareReceiver{};  // the receiving end is gone
  rig.shared->shares().submit(share_numbered(1));
  EXPECT_EQ(rig.shared->counters().snapshot().shares_dropped, 1u);
}

TEST(ShareQueue, DrainAndHandBack) {
  auto [sender, receiver] = shared::make_share_queue(2);
  shared::FoundShare a = share_numbered(1);
  shared::FoundShare b = share_numbered(2);
  shared::FoundShare c = share_numbered(3);
  c.job_id = "kept";
  EXPECT_TRUE(sender.try_send(a));
  EXPECT_TRUE(sender.try_send(b));
  EXPECT_FALSE(sender.try_send(c));
  EXPECT_EQ(c.job_id, "kept");  // a refused share is handed back whole
  EXPECT_EQ(receiver.drain(), 2u);
  EXPECT_EQ(receiver.drain(), 0u);
  EXPECT_TRUE(sender.try_send(c));
  EXPECT_EQ(receiver.try_recv()->nonce, 3u);

  // Many producers at once lose nothing below the capacity.
  auto [many, sink] = shared::make_share_queue(4000);
  std::vector<std::future<void>> producers;
  for (int t = 0; t < 4; ++t) {
    producers.push_back(std::async(std::launch::async, [&, t] {
      shared::ShareSender mine = many;
      for (std::uint32_t i = 0; i < 1000; ++i) {
        shared::FoundShare s = share_numbered(t * 1000 + i);
        EXPECT_TRUE(mine.try_send(s));
      }
    }));
  }
  for (auto& p : producers) {
    p.get();
  }
  EXPECT_EQ(sink.drain(), 4000u);
}

TEST(MinerClock, WholeMicrosecondsSinceTheFirstReading) {
  testing_support::ManualClock fake;
  const shared::MinerClock clock(fake.now_fn());
  const shared::Clock::time_point started = clock.started();
  EXPECT_EQ(clock.now_us(), 0u);
  const std::pair<shared::Clock::duration, std::uint64_t> cases[] = {
      {-1s, 0}, {0ns, 0}, {999ns, 0}, {1000ns, 1}, {1999ns, 1}, {90s + 1us, 90'000'001}};
  for (const auto& [since, us] : cases) {
    EXPECT_EQ(clock.to_us(started + since), us) << since.count();
  }
  fake.advance(2500ns);
  EXPECT_EQ(clock.now_us(), 2u);
}

TEST(Sessions, NumberedFromOne) {
  auto rig = make_rig();
  EXPECT_EQ(rig.shared->board().begin_session(), 1u);
  EXPECT_EQ(rig.shared->board().begin_session(), 2u);
  EXPECT_EQ(rig.shared->board().begin_session(), 3u);
}

TEST(SharedConfig, IntensityIsClamped) {
  for (const auto& [given, kept] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1}, {1, 1}, {50, 50}, {100, 100}, {101, 100}, {4000000000u, 100}}) {
    auto rig = make_rig({.intensity = given});
    EXPECT_EQ(rig.shared->plan().intensity, kept) << given;
  }
}

}  // namespace
