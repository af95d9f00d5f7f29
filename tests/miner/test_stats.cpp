// The statistics reporter: the number and time texts, and one cycle's event and status line
// computed from the shared counters at chosen instants.
// Test labels: concurrency

#include <gtest/gtest.h>
#include <expected>

#include <cmath>
#include <limits>
#include <string>

#include "shared/counters.hpp"
#include "shared/found_shares.hpp"
#include "shared/job_board.hpp"
#include "shared/shared.hpp"
#include "stats/stats.hpp"
#include "support/recording_output.hpp"

namespace {

using namespace std::chrono_literals;
using stats::detail::Clock;
using stats::detail::Reporter;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(Format, Hashrate) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 H/s"},         {999.4, "999 H/s"},   {999.6, "1000 H/s"}, {1000, "1.00 kH/s"},
      {1.5e6, "1.50 MH/s"}, {2.5e9, "2.50 GH/s"}, {1e12, "1.00 TH/s"}, {3.456e15, "3456.00 TH/s"},
  };
  for (const auto& [rate, text] : cases) {
    EXPECT_EQ(stats::format_hashrate(rate), text) << rate;
  }
}

TEST(Format, DifficultyAndPercentage) {
  const std::pair<double, const char*> difficulties[] = {
      {0.1, "0.100"},       {12345.6789, "12345.679"}, {0.05, "5.00e-2"},
      {0.0123, "1.23e-2"},  {1e-10, "1.00e-10"},       {2.0, "2.000"},
      {0.09999, "1.00e-1"},
  };
  for (const auto& [x, text] : difficulties) {
    EXPECT_EQ(stats::format_difficulty(x), text) << x;
  }
  const std::pair<double, const char*> percentages[] = {
      {2.5, "2.50%"}, {0.01, "0.01%"}, {1e-7, "1.0e-7%"}, {0.00005, "5.0e-5%"}, {100, "100.00%"}};
  for (const auto& [p, text] : percentages) {
    EXPECT_EQ(stats::format_percentage(p), text) << p;
  }
}

TEST(Format, Eta) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "unknown"},
      {INF, "never"},
      {NaN, "never"},
      {-5.0, "0s"},
      {0.0, "0s"},
      {59.9, "59s"},
      {60.0, "1m 0s"},
      {3599.0, "59m 59s"},
      {3600.0, "1h 0m"},
      {86399.0, "23h 59m"},
      {90061.0, "1d 1h"},
      {1e30, "213503982334601d 7h"},  // beyond 64 bits: the largest value
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(stats::format_eta(seconds), text) << seconds.value_or(-1);
  }
}

struct Rig {
  Rig() {
    auto [sender, recv] = shared::make_share_queue();
    receiver = std::move(recv);
    shared::SharedConfig config{.mining_threads = 1};
    config.cpu_can_mine = [](shared::Algo) { return std::expected<void, std::string>(); };
    shared = std::make_shared<shared::Shared>(std::move(sender), config,
                                              std::make_shared<testing_support::RecordingOutput>());
  }
  // A reporter reading the record's best share, from the counts as they are now.
  Reporter reporter(Clock::time_point start) const {
    return Reporter(shared->best(), counts.shares_accepted, start);
  }
  shared::ShareReceiver receiver;
  std::shared_ptr<shared::Shared> shared;
  shared::CounterSnapshot counts;  // what the counters read at the next cycle
};

TEST(Reporter, QuietStartShowsZerosAndAbsentValues) {
  Rig rig;
  const Clock::time_point t0 = Clock::now();
  Reporter reporter = rig.reporter(t0);
  const auto report = reporter.cycle(t0 + 10s, rig.counts);
  EXPECT_EQ(report.line,
            "[miner] 0 H/s | shares 0 ok (0.0/min), 0 stale, 0 rejected | pool - | best - | "
            "blocks 0 | est. block: unknown");
  const auto& e = report.event;
  EXPECT_EQ(e.hashrate, 0.0);
  EXPECT_EQ(e.network_difficulty, 0.0);
  EXPECT_FALSE(e.eta_secs);
  EXPECT_FALSE(e.best_share_age_secs);
  EXPECT_EQ(e.best_share, 0.0);
  EXPECT_FALSE(e.pool_rtt_ms);
  EXPECT_FALSE(e.gpu_temp_c);
  EXPECT_FALSE(e.cpu_temp_c);
  EXPECT_EQ(e.job_height, 0u);
}

TEST(Reporter, RatesCoverTheTimeSinceThePreviousCycle) {
  Rig rig;
  const Clock::time_point t0 = Clock::now();
  Reporter reporter = rig.reporter(t0);
  rig.counts.hashes_total = 10000;
  rig.counts.hashes_cpu = 4000;
  rig.counts.hashes_gpu = 6000;
  auto first = reporter.cycle(t0 + 2s, rig.counts);
  EXPECT_DOUBLE_EQ(first.event.hashrate, 5000.0);
  EXPECT_DOUBLE_EQ(first.event.hashrate_cpu, 2000.0);
  EXPECT_DOUBLE_EQ(first.event.hashrate_gpu, 3000.0);
  EXPECT_EQ(first.line.substr(0, 19), "[miner] 5.00 kH/s |");

  rig.counts.hashes_total = 10500;
  auto second = reporter.cycle(t0 + 3s, rig.counts);
  EXPECT_DOUBLE_EQ(second.event.hashrate, 500.0);
  EXPECT_DOUBLE_EQ(second.event.hashrate_cpu, 0.0);

  // The same instant again (or a clock going backwards) counts as a millisecond.
  rig.counts.hashes_total = 10501;
  EXPECT_DOUBLE_EQ(reporter.cycle(t0 + 3s, rig.counts).event.hashrate, 1000.0);
  rig.counts.hashes_total = 10502;
  EXPECT_DOUBLE_EQ(reporter.cycle(t0 + 1s, rig.counts).event.hashrate, 1000.0);
}

TEST(Reporter, AcceptedAMinuteOverTheLastMinute) {
  Rig rig;
  const Clock::time_point t0 = Clock::now();
  Reporter reporter = rig.reporter(t0);
  struct Step {
    Clock::duration at;
    std::uint64_t accepted;
    double per_min;
  };
  const Step steps[] = {
      {0s, 0, 0.0},    // one sample at the same instant: 0, no division by zero
      {10s, 5, 30.0},  // 5 in 10 s
      {70s, 8, 3.0},   // the 0 s sample is dropped: 3 in the last 60 s
      {71s, 8, 3.0 * 60 / 61},
      {200s, 8, 0.0},
  };
  for (const auto& s : steps) {
    rig.counts.shares_accepted = s.accepted;
    const auto report = reporter.cycle(t0 + s.at, rig.counts);
    EXPECT_DOUBLE_EQ(report.event.accepted_per_min, s.per_min)
        << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
  }
}

TEST(Reporter, SharesPoolBestBlocksAndEta) {
  Rig rig;
  const Clock::time_point t0 = Clock::now();
  Reporter reporter = rig.reporter(t0);
  rig.counts.shares_accepted = 12;
  rig.counts.shares_rejected = 3;
  rig.counts.shares_stale = 2;
  rig.counts.blocks_found = 1;
  rig.counts.pool_rtt_us = 9960;
  rig.counts.last_nbits = 0x1d00ffff;
  rig.counts.last_height = 812;
  rig.counts.hashes_total = 4294967296ull * 10;  // difficulty 1 at 2^32 H/s: one second
  // A best share of 0.05 at network difficulty 2 (nBits 0x1c7fff80).
  rig.shared->shares().record_share(shared::ALGO_KYVHASH, 0.05, 0x1c7fff80, false);

  const auto report = reporter.cycle(t0 + 10s, rig.counts);
  EXPECT_EQ(report.line,
            "[miner] 4.29 GH/s | shares 12 ok (72.0/min), 2 stale, 1 rejected | pool 10.0 ms | "
            "best 5.00e-2 of 2.000 (2.50%) | blocks 1 | est. block: 1s");
  const auto& e = report.event;
  EXPECT_EQ(e.accepted, 12u);
  EXPECT_EQ(e.rejected, 3u);  // stale ones included
  EXPECT_EQ(e.stale, 2u);
  EXPECT_EQ(e.blocks, 1u);
  EXPECT_EQ(e.job_height, 812u);
  EXPECT_DOUBLE_EQ(*e.pool_rtt_ms, 9.96);
  EXPECT_DOUBLE_EQ(e.best_share, 0.05);
  EXPECT_DOUBLE_EQ(e.best_share_network_difficulty, 2.0);
  ASSERT_TRUE(e.best_share_age_secs);
  EXPECT_NEAR(*e.best_share_age_secs, 10.0, 1.0);
  EXPECT_DOUBLE_EQ(*e.eta_secs, 1.0);
  EXPECT_EQ(e.network_difficulty, 1.0);

  // A round trip of 10 ms loses its decimal; a best share without network difficulty shows
  // the difficulty alone; more stale than rejected never goes negative.
  rig.counts.pool_rtt_us = 10000;
  rig.counts.shares_stale = 5;
  rig.shared->board().publish_job([] {
    shared::MinerJob job;
    job.algo = shared::ALGO_SHA256D;  // clears the best share
    job.nbits = 0x1d00ffff;
    return job;
  }());
  rig.shared->shares().record_share(shared::ALGO_SHA256D, 0.25, 0x1d80ffff, false);
  const auto later = reporter.cycle(t0 + 20s, rig.counts);
  EXPECT_NE(later.line.find("| pool 10 ms |"), std::string::npos) << later.line;
  EXPECT_NE(later.line.find("| best 0.250 |"), std::string::npos) << later.line;
  EXPECT_NE(later.line.find("5 stale, 0 rejected"), std::string::npos) << later.line;
  // No hashing in this cycle: no estimate.
  EXPECT_NE(later.line.find("est. block: unknown"), std::string::npos) << later.line;
}

}  // namespace
