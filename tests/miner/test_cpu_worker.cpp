// The CPU worker's loop, driven one step at a time on the test thread with a fake hash, a fake
// clock and a shrunken nonce range: extranonce2 partition and exhaustion, same-work resume,
// shares, the intensity pause, the stand-by rule and the idle messages.
// Test labels: concurrency

#include <gtest/gtest.h>
#include <expected>

#include <map>
#include <string>
#include <vector>

#include "kyvhash/lib.hpp"
#include "shared/best_share.hpp"
#include "shared/counters.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/shared.hpp"
#include "support/job.hpp"
#include "support/recording_output.hpp"
#include "worker/cpu_worker.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::RecordingOutput;
using worker::detail::Clock;
using worker::detail::CpuWorker;
using worker::detail::CpuWorkerHooks;

consensus::Hash all_ones() {
  consensus::Hash h;
  h.fill(0xff);
  return h;
}

using testing_support::kyv_job;

// One hashed header: which extranonce2 counter (found through its merkle root) and nonce.
struct Hashed {
  std::uint64_t counter;
  std::uint32_t nonce;
  bool operator==(const Hashed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hashed& h) {
  return os << "(" << h.counter << ", " << h.nonce << ")";
}

// The worker with its fakes. The fake hash looks the header's merkle root up among the roots of
// the first `max_counter` extranonce2 values of `job`, records (counter, nonce) and returns what
// `hash_of` says (never a share by default); `on_hash` runs after each hash, so a test can change
// the job in the middle of a pass.
struct Bench {
  explicit Bench(shared::SharedConfig config = {.mining_threads = 1}, bool json = false)
      : out(std::make_shared<RecordingOutput>(json)) {
    auto [sender, recv] = shared::make_share_queue();
    receiver = std::move(recv);
    config.cpu_can_mine = [](shared::Algo algo) {
      return algo == shared::ALGO_KYVHASH ? std::expected<void, std::string>{}
                                          : worker::cpu_can_mine(algo, false);
    };
    shared = std::make_shared<shared::Shared>(std::move(sender), config, out);
  }

  void index_roots(const shared::MinerJob& job, std::uint64_t max_counter) {
    for (std::uint64_t n = 0; n < max_counter; ++n) {
      const auto root =
          shared::merkle_root(job, shared::extranonce2_bytes(n, job.extranonce2_size));
      roots[root] = n;
    }
  }

  CpuWorkerHooks hooks(std::uint32_t last_nonce = 0xFFFFFFFF) {
    CpuWorkerHooks h;
    h.hash = [this](const consensus::Header& header) {
      consensus::Hash root;
      std::copy(header.begin() + 36, header.begin() + 68, root.begin());
      const std::uint32_t nonce = header[76] | header[77] << 8 | header[78] << 16 |
                                  static_cast<std::uint32_t>(header[79]) << 24;
      const auto it = roots.find(root);
      const std::uint64_t counter = it == roots.end() ? ~std::uint64_t{0} : it->second;
      hashed.push_back({counter, nonce});
      now += hash_time;
      const consensus::Hash result = hash_of ? hash_of(counter, nonce) : all_ones();
      if (on_hash) {
        on_hash(hashed.size());
      }
      return result;
    };
    h.kyvhash_can_hash = [this]() -> std::expected<void, std::string> {
      if (kyvhash_reason) {
        return std::unexpected(*kyvhash_reason);
      }
      return {};
    };
    h.now = [this] { return now; };
    h.sleep = [this](Clock::duration d) {
      sleeps.push_back(d);
      now += d;
      if (on_sleep) {
        on_sleep(sleeps.size());
      }
    };
    h.last_nonce = last_nonce;
    return h;
  }

  // The worker's own error lines (the announcements of the shared state left out).
  std::vector<std::string> errors() const {
    std::vector<std::string> out_errors;
    for (const auto& item : out->log()) {
      if (item.rfind("err: [miner] CPU thread", 0) == 0) {
        out_errors.push_back(item.substr(5));
      }
    }
    return out_errors;
  }

  // The parts of the record a worker is handed.
  worker::SharedParts parts() const {
    return {shared->board(),    shared->gpus(),   shared->shares(),
            shared->counters(), shared->output(), shared->plan().intensity};
  }

  std::shared_ptr<RecordingOutput> out;
  shared::ShareReceiver receiver;
  std::shared_ptr<shared::Shared> shared;
  std::map<consensus::Hash, std::uint64_t> roots;
  std::vector<Hashed> hashed;
  std::vector<Clock::duration> sleeps;
  Clock::time_point now{};
  Clock::duration hash_time = 1ms;
  std::function<consensus::Hash(std::uint64_t, std::uint32_t)> hash_of;
  std::function<void(std::size_t)> on_hash;
  std::function<void(std::size_t)> on_sleep;
  std::optional<std::string> kyvhash_reason;
};

shared::MinerJob other_work(std::string id) {
  shared::MinerJob job = kyv_job(std::move(id));
  job.ntime += 1;
  return job;
}

TEST(CpuWorker, WalksItsResidueClassOfExtranonce2Values) {
  // Four CPU threads and two GPUs: S = 6; thread 1 searches 1, 7, 13, ...
  Bench bench;
  const auto job = kyv_job("a");
  bench.index_roots(job, 64);
  bench.on_hash = [&](std::size_t n) {
    if (n == 12) {
      bench.shared->board().publish_job(other_work("b"));
    }
  };
  bench.shared->board().publish_job(job);
  CpuWorker worker(bench.parts(), 1, 6, false, bench.hooks(/*last_nonce=*/3));
  worker.step();

  std::vector<Hashed> expected;
  for (const std::uint64_t counter : {1, 7, 13}) {
    for (std::uint32_t nonce = 0; nonce < 4; ++nonce) {
      expected.push_back({counter, nonce});
    }
  }
  EXPECT_EQ(bench.hashed, expected);
  EXPECT_EQ(bench.shared->counters().snapshot().hashes_total, 12u);
  EXPECT_EQ(bench.shared->counters().snapshot().hashes_cpu, 12u);
  EXPECT_EQ(bench.shared->counters().snapshot().hashes_gpu, 0u);
}

TEST(CpuWorker, UsesUpTheExtranonce2SpaceAndGoesIdle) {
  struct Case {
    std::uint64_t index;
    std::uint64_t first;
    std::uint64_t last;
    bool message;
  };
  const Case cases[] = {{0, 0, 252, true}, {5, 5, 251, false}};
  for (const auto& c : cases) {
    Bench bench;
    const auto job = kyv_job("a", /*extranonce2_size=*/1);
    bench.index_roots(job, 256);
    bench.shared->board().publish_job(job);
    CpuWorker worker(bench.parts(), c.index, 6, false, bench.hooks(/*last_nonce=*/0));
    worker.step();  // returns once the space is used up

    std::vector<Hashed> expected;
    for (std::uint64_t counter = c.first; counter <= c.last; counter += 6) {
      expected.push_back({counter, 0});
    }
    EXPECT_EQ(bench.hashed, expected) << c.index;
    const std::vector<std::string> message = {
        "[miner] CPU thread 0: searched all 1-byte extranonce2 values of this job - idle until "
        "the next one"};
    EXPECT_EQ(bench.errors(), c.message ? message : std::vector<std::string>{}) << c.index;
    EXPECT_EQ(bench.shared->counters().snapshot().hashes_total, expected.size());
  }
}

TEST(CpuWorker, SameWorkResumesWhereItStoppedAgainstTheNewTarget) {
  Bench bench;
  const auto a = kyv_job("a");
  bench.index_roots(a, 8);
  // Every hash meets difficulty 1 but not difficulty 2.
  bench.hash_of = [](std::uint64_t, std::uint32_t) {
    consensus::Hash h{};
    h[27] = 0xff;
    h[26] = 0xfe;
    return h;
  };
  shared::MinerJob harder = a.clone();
  harder.job_id = "a2";
  harder.share_target = consensus::target_for_difficulty(2.0);
  bench.on_hash = [&](std::size_t n) {
    if (n == 6) {
      bench.shared->board().publish_job(harder);  // same work resent with a higher difficulty
    } else if (n == 10) {
      bench.shared->board().publish_job(other_work("b"));
    }
  };
  bench.shared->board().publish_job(a);
  CpuWorker worker(bench.parts(), 2, 4, false, bench.hooks());
  worker.step();  // a: nonces 0..7 (the pass that saw the change completes)
  worker.step();  // a2: continues at nonce 8 of the same extranonce2 value
  bench.on_hash = [&](std::size_t n) {
    if (n == 14) {
      bench.shared->board().publish_job(other_work("c"));
    }
  };
  worker.step();  // b: other work starts again at the thread's first value and nonce 0

  std::vector<Hashed> expected;
  for (std::uint32_t nonce = 0; nonce < 12; ++nonce) {
    expected.push_back({2, nonce});
  }
  ASSERT_EQ(bench.hashed.size(), 16u);
  EXPECT_EQ(std::vector<Hashed>(bench.hashed.begin(), bench.hashed.begin() + 12), expected);
  for (std::uint32_t nonce = 0; nonce < 4; ++nonce) {
    EXPECT_EQ(bench.hashed[12 + nonce].nonce, nonce);  // b's merkle roots are not indexed
  }

  // The shares of job a, none of a2 (its target is harder than every hash).
  std::map<std::string, int> shares;
  while (auto share = bench.receiver.try_recv()) {
    ++shares[share->job_id];
  }
  EXPECT_EQ(shares, (std::map<std::string, int>{{"a", 8}, {"b", 4}}));
}

TEST(CpuWorker, LeavingAtTheEndOfAValueMovesToTheNextOne) {
  Bench bench;
  const auto a = kyv_job("a");
  bench.index_roots(a, 16);
  shared::MinerJob again = a.clone();
  again.job_id = "again";
  bench.on_hash = [&](std::size_t n) {
    if (n == 4) {
      bench.shared->board().publish_job(again);  // arrives in the pass that finishes value 3
    } else if (n == 6) {
      bench.shared->board().publish_job(other_work("b"));
    }
  };
  bench.shared->board().publish_job(a);
  CpuWorker worker(bench.parts(), 3, 5, false, bench.hooks(/*last_nonce=*/3));
  worker.step();
  worker.step();
  EXPECT_EQ(bench.hashed,
            (std::vector<Hashed>{{3, 0}, {3, 1}, {3, 2}, {3, 3}, {8, 0}, {8, 1}, {8, 2}, {8, 3}}));
}

TEST(CpuWorker, SubmitsSharesWithTheirSessionAndRecordsThem) {
  Bench bench;
  shared::MinerJob job = kyv_job("j7");
  job.nbits = 0x1d00ffff;  // difficulty 1
  job.session = 42;
  job.share_target = consensus::target_for_difficulty(0.001);
  bench.index_roots(job, 4);
  consensus::Hash block_hash{};  // meets both targets
  block_hash[27] = 0x12;
  block_hash[0] = 0xab;
  consensus::Hash share_only{};  // about 2^232: meets difficulty 0.001, not difficulty 1
  share_only[29] = 0x01;
  bench.hash_of = [&](std::uint64_t, std::uint32_t nonce) {
    return nonce == 2 ? block_hash : nonce == 5 ? share_only : all_ones();
  };
  bench.on_hash = [&](std::size_t n) {
    if (n == 8) {
      bench.shared->board().publish_job(other_work("next"));
    }
  };
  bench.shared->board().publish_job(job);
  CpuWorker worker(bench.parts(), 3, 4, false, bench.hooks());
  worker.step();

  auto share = bench.receiver.try_recv();
  ASSERT_TRUE(share);
  EXPECT_EQ(share->job_id, "j7");
  EXPECT_EQ(share->extranonce2, (std::vector<std::uint8_t>{0, 0, 0, 3}));
  EXPECT_EQ(share->hash, shared::hash_hex(block_hash));
  EXPECT_EQ(share->hash.substr(0, 10), "0000000012");
  EXPECT_EQ(share->ntime, job.ntime);
  EXPECT_EQ(share->nonce, 2u);
  EXPECT_TRUE(share->is_block);
  EXPECT_EQ(share->session, 42u);
  auto second = bench.receiver.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->nonce, 5u);
  EXPECT_FALSE(second->is_block);
  EXPECT_EQ(second->session, 42u);
  EXPECT_FALSE(bench.receiver.try_recv());
  EXPECT_EQ(bench.shared->counters().snapshot().blocks_found, 1u);
  ASSERT_TRUE(bench.shared->best().best_share());
  EXPECT_EQ(bench.shared->best().best_share()->difficulty, shared::share_difficulty(block_hash));
  EXPECT_EQ(bench.shared->best().best_share()->network_difficulty, 1.0);

  // Without a valid network target no share is a block candidate.
  Bench invalid;
  shared::MinerJob no_target = kyv_job("x");
  no_target.nbits = 0x1d80ffff;
  no_target.share_target = consensus::target_for_difficulty(0.0);
  invalid.hash_of = [](std::uint64_t, std::uint32_t) { return consensus::Hash{}; };
  invalid.on_hash = [&](std::size_t n) {
    if (n == 4) {
      invalid.shared->board().publish_job(other_work("y"));
    }
  };
  invalid.shared->board().publish_job(no_target);
  CpuWorker w2(invalid.parts(), 0, 1, false, invalid.hooks());
  w2.step();
  int shares = 0;
  while (auto s = invalid.receiver.try_recv()) {
    EXPECT_FALSE(s->is_block);
    ++shares;
  }
  EXPECT_EQ(shares, 4);
  EXPECT_EQ(invalid.shared->counters().snapshot().blocks_found, 0u);
}

TEST(CpuWorker, IntensityPausesInFiveMillisecondSlices) {
  using std::chrono::nanoseconds;
  struct Case {
    std::uint32_t intensity;
    std::vector<Clock::duration> sleeps_per_pass;
  };
  const Case cases[] = {
      {100, {}},
      {50, {4ms}},                                     // the pass time
      {10, {5ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms}},  // 36 ms in 5 ms slices
      {90, {nanoseconds(444444)}},                     // shorter than a slice
      {3, std::vector<Clock::duration>(26, 5ms)},      // 4 * 97 / 3 = 129.33 ms
  };
  for (const auto& c : cases) {
    Bench bench({.mining_threads = 1, .intensity = c.intensity});
    bench.on_hash = [&](std::size_t n) {
      if (n == 8) {
        bench.shared->board().publish_job(other_work("b"));
      }
    };
    bench.shared->board().publish_job(kyv_job("a"));
    CpuWorker worker(bench.parts(), 0, 1, false, bench.hooks());
    worker.step();
    // The first pass pauses fully; the second sees the new generation at once.
    EXPECT_EQ(bench.hashed.size(), 8u) << c.intensity;
    EXPECT_EQ(bench.sleeps, c.sleeps_per_pass) << c.intensity;
  }
}

TEST(CpuWorker, ANewJobCutsThePauseShort) {
  Bench bench({.mining_threads = 1, .intensity = 10});
  bench.on_sleep = [&](std::size_t n) {
    if (n == 2) {
      bench.shared->board().publish_job(other_work("b"));
    }
  };
  bench.shared->board().publish_job(kyv_job("a"));
  CpuWorker worker(bench.parts(), 0, 1, false, bench.hooks());
  worker.step();
  EXPECT_EQ(bench.hashed.size(), 4u);
  EXPECT_EQ(bench.sleeps.size(), 2u);
}

TEST(CpuWorker, StandByMinesOnlyWhileNoGpuMines) {
  Bench bench({.gpu_count = 1, .standby_threads = 1, .gpu_planned = {false, false, true}});
  bench.shared->gpus().settle();
  bench.shared->gpus().set_capable(0, shared::ALGO_KYVHASH, 0);
  bench.shared->board().publish_job(kyv_job("a"));
  CpuWorker worker(bench.parts(), 0, 2, /*standby=*/true, bench.hooks());
  worker.step();  // the GPU mines: skipped silently
  EXPECT_TRUE(bench.hashed.empty());
  EXPECT_TRUE(bench.errors().empty());

  // The GPU stalls: a new generation wakes the thread and it mines ...
  bench.shared->gpus().mark_stalled(0, 1);
  bench.shared->board().capability_changed(shared::ALGO_KYVHASH);
  bench.on_hash = [&](std::size_t n) {
    if (n == 6) {
      bench.shared->gpus().unmark_stalled(0);
      bench.shared->board().capability_changed(shared::ALGO_KYVHASH);
    }
  };
  worker.step();
  // ... until the pass after the GPU recovered.
  EXPECT_EQ(bench.hashed.size(), 8u);
  worker.step();  // the same job again: the GPU mines it
  EXPECT_EQ(bench.hashed.size(), 8u);
  EXPECT_EQ(bench.shared->counters().snapshot().hashes_cpu, 8u);
}

TEST(CpuWorker, ReportsAnAlgorithmItCannotHashOncePerRun) {
  Bench bench;
  auto sha = [](std::string id) {
    shared::MinerJob job = kyv_job(std::move(id));
    job.version = 0x20000000;
    job.algo = shared::ALGO_SHA256D;
    return job;
  };
  CpuWorker reporter(bench.parts(), 0, 2, false, bench.hooks());
  CpuWorker quiet(bench.parts(), 1, 2, false, bench.hooks());
  bench.shared->board().publish_job(sha("s1"));
  reporter.step();
  quiet.step();
  bench.shared->board().publish_job(sha("s2"));
  reporter.step();
  quiet.step();
  const std::string message =
      "[miner] CPU thread 0 has no SHA256d implementation - idle until a job it can hash";
  EXPECT_EQ(bench.errors(), std::vector<std::string>{message});
  EXPECT_TRUE(bench.hashed.empty());

  // After a KYVHash job was mined the next SHA256d job is reported again.
  bench.on_hash = [&](std::size_t n) {
    if (n == 4) {
      bench.shared->board().publish_job(sha("s3"));
    }
  };
  bench.shared->board().publish_job(kyv_job("k"));
  reporter.step();
  reporter.step();
  EXPECT_EQ(bench.errors(), (std::vector<std::string>{message, message}));

  // Tables that failed: KYVHash jobs are declined by name.
  Bench broken;
  broken.kyvhash_reason = "could not build the KYVHash compact tables (~7 MiB) - out of memory?";
  CpuWorker w(broken.parts(), 0, 1, false, broken.hooks());
  broken.shared->board().publish_job(kyv_job("k"));
  w.step();
  EXPECT_EQ(
      broken.errors(),
      std::vector<std::string>{
          "[miner] CPU thread 0 has no KYVHash implementation - idle until a job it can hash"});
  EXPECT_TRUE(broken.hashed.empty());
}

TEST(CpuCanMine, NamesTheReason) {
  const std::string bit11 =
      "the job's version lacks bit 11 (0x800), and KYVHash is the only proof of work this miner "
      "mines";
  for (const bool wait : {false, true}) {
    EXPECT_EQ(worker::cpu_can_mine(shared::ALGO_SHA256D, wait), std::unexpected(bit11));
    EXPECT_EQ(worker::cpu_can_mine(shared::ALGO_SHA3, wait), std::unexpected(bit11));
  }
  // Without waiting, tables not built yet count as able, and asking starts no build.
  if (!kyvhash::status()) {
    EXPECT_TRUE(worker::cpu_can_mine(shared::ALGO_KYVHASH, false).has_value());
    EXPECT_FALSE(kyvhash::status().has_value());
  }
  // Waiting builds and checks them; working tables give no reason either way.
  EXPECT_TRUE(worker::cpu_can_mine(shared::ALGO_KYVHASH, true).has_value());
  EXPECT_TRUE(kyvhash::status().has_value());
  EXPECT_TRUE(worker::cpu_can_mine(shared::ALGO_KYVHASH, false).has_value());
}

TEST(CpuWorker, SharesCarryTheLibrarysHashOfTheirHeader) {
  // The real reference hash, with an easy target so that about half the hashes are shares.
  Bench bench;
  shared::MinerJob job = kyv_job("real");
  job.share_target = consensus::target_for_difficulty(0.0);
  job.nbits = 0x207fffff;
  std::vector<consensus::Header> headers;
  CpuWorkerHooks hooks = bench.hooks();
  hooks.hash = [&](const consensus::Header& header) {
    headers.push_back(header);
    if (headers.size() == 8) {
      bench.shared->board().publish_job(other_work("stop"));
    }
    return consensus::KYVHASH(header);
  };
  bench.shared->board().publish_job(job);
  CpuWorker worker(bench.parts(), 1, 3, false, std::move(hooks));
  worker.step();
  ASSERT_EQ(headers.size(), 8u);

  const auto extranonce2 = shared::extranonce2_bytes(1, 4);
  int shares = 0;
  for (std::uint32_t nonce = 0; nonce < 8; ++nonce) {
    EXPECT_EQ(headers[nonce], shared::build_header(job, extranonce2, nonce));
    const consensus::Hash digest = kyvhash::raw_hash(headers[nonce]);
    if (!consensus::hash_meets_target(digest, job.share_target)) {
      continue;
    }
    auto share = bench.receiver.try_recv();
    ASSERT_TRUE(share) << nonce;
    EXPECT_EQ(share->nonce, nonce);
    EXPECT_EQ(share->hash, shared::hash_hex(digest));
    EXPECT_EQ(share->extranonce2, extranonce2);
    ++shares;
  }
  EXPECT_FALSE(bench.receiver.try_recv());
  EXPECT_GT(shares, 0);  // a chance of 2^-8 to see none with a correct hash: none in practice
}

// The worker's own batched hashing: each pass hands its nonces to the library together, the one
// reaching the range's last nonce a shorter batch, and every share carries the hash of its own
// header, submitted in nonce order.
TEST(CpuWorker, PassesHashTheirNoncesTogether) {
  Bench bench;
  shared::MinerJob job = kyv_job("batched");
  job.share_target = consensus::target_for_difficulty(0.0);
  job.nbits = 0x207fffff;
  std::vector<consensus::Header> headers;
  std::vector<std::size_t> batches;
  CpuWorkerHooks hooks = bench.hooks(/*last_nonce=*/5);
  hooks.hash = nullptr;
  hooks.hash_many = [&](std::span<const consensus::Header> in, std::span<consensus::Hash> out) {
    headers.insert(headers.end(), in.begin(), in.end());
    batches.push_back(in.size());
    consensus::kyvhash_reference_many(in, out);
    if (headers.size() == 10) {
      bench.shared->board().publish_job(other_work("stop"));
    }
  };
  bench.shared->board().publish_job(job);
  CpuWorker worker(bench.parts(), 1, 3, false, std::move(hooks));
  worker.step();
  ASSERT_EQ(headers.size(), 10u);
  EXPECT_EQ(batches, (std::vector<std::size_t>{4, 2, 4}));
  EXPECT_EQ(bench.shared->counters().snapshot().hashes_cpu, 10u);
  EXPECT_EQ(bench.shared->counters().snapshot().hashes_total, 10u);

  int shares = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::uint64_t counter = i < 6 ? 1 : 4;  // thread 1, stride 3
    const auto nonce = static_cast<std::uint32_t>(i < 6 ? i : i - 6);
    const auto extranonce2 = shared::extranonce2_bytes(counter, 4);
    EXPECT_EQ(headers[i], shared::build_header(job, extranonce2, nonce)) << i;
    const consensus::Hash digest = kyvhash::raw_hash(headers[i]);
    if (!consensus::hash_meets_target(digest, job.share_target)) {
      continue;
    }
    auto share = bench.receiver.try_recv();
    ASSERT_TRUE(share) << i;
    EXPECT_EQ(share->nonce, nonce);
    EXPECT_EQ(share->extranonce2, extranonce2);
    EXPECT_EQ(share->hash, shared::hash_hex(digest));
    ++shares;
  }
  EXPECT_FALSE(bench.receiver.try_recv());
  EXPECT_GT(shares, 0);  // a chance of 2^-10 to see none with a correct hash
}

}  // namespace
