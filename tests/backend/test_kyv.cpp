// The card self-test's logic against a scripted backend, and the host table cache.
//
// The scripted card hashes with a cheap stand-in for the CPU reference (double SHA-256), which
// the self-test is handed too, so every comparison is exact without the cost of KYVHash; the
// node's vectors are answered with their own digests, as a correct card would.
// Test labels: concurrency

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "backend/kyv.hpp"
#include "consensus/consensus.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/lib.hpp"
#include "shared/job.hpp"

namespace {

using backend::Collected;
using backend::Launch;
using backend::kyv::detail::Draws;
using backend::kyv::detail::Generator;
using backend::kyv::detail::HostTableCache;
using consensus::Hash;
using consensus::Header;

Hash stand_in(const Header& header) {
  return consensus::sha256d(header);
}

struct RecordedLaunch {
  std::array<std::uint8_t, 76> header{};
  std::array<std::uint8_t, 32> target{};
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  shared::Algo algo = shared::ALGO_SHA256D;
};

// A card that answers like a correct one unless told otherwise.
class ScriptedCard final : public backend::MiningBackend, public backend::kyv::KyvOps {
 public:
  // Batch: indexes whose digest is wrong, a number of digests to leave off, or an error.
  std::set<std::size_t> wrong_digests;
  std::size_t dropped_digests = 0;
  std::optional<std::string> batch_error;
  // Scan: the launch (0 to 2) that loses its first hit, the launch whose enqueue or collect
  // fails, and a hit counter that disagrees with the list.
  std::optional<std::size_t> lose_hit_of;
  std::optional<std::size_t> fail_enqueue_of;
  std::optional<std::size_t> fail_collect_of;
  bool wrong_counter = false;

  std::vector<RecordedLaunch> launches;
  std::size_t most_in_flight = 0;
  std::size_t abandons = 0;
  std::vector<Header> batch_headers;

  std::expected<std::vector<Hash>, std::string> kyv_batch(
      std::span<const Header> headers) override {
    batch_headers.assign(headers.begin(), headers.end());
    if (batch_error)
      return std::unexpected(*batch_error);
    const auto vectors = kyvhash::header_vectors();
    std::vector<Hash> digests;
    for (std::size_t i = 0; i + dropped_digests < headers.size(); ++i) {
      Hash digest = stand_in(headers[i]);
      for (const auto& vector : vectors) {
        if (vector.header == headers[i])
          digest = vector.digest;
      }
      if (wrong_digests.contains(i))
        digest[5] ^= 0x40;
      digests.push_back(digest);
    }
    return digests;
  }

  std::string name() const override { return "scripted"; }
  bool has_kernel(shared::Algo algo) const override { return algo == shared::ALGO_KYVHASH; }
  bool supports(shared::Algo algo) const override { return algo == shared::ALGO_KYVHASH; }

  std::expected<void, std::string> enqueue(const Launch& launch) override {
    if (queue_.size() == backend::MAX_IN_FLIGHT)
      return std::unexpected(std::string(backend::TOO_MANY_LAUNCHES));
    const std::size_t index = launches.size();
    RecordedLaunch& record = launches.emplace_back();
    std::copy(launch.header.begin(), launch.header.end(), record.header.begin());
    std::copy(launch.target.begin(), launch.target.end(), record.target.begin());
    record.start = launch.start_nonce;
    record.count = launch.count;
    record.algo = launch.algo;
    if (fail_enqueue_of == index)
      return std::unexpected("write header: CL_OUT_OF_RESOURCES (-5)");
    queue_.push_back(index);
    most_in_flight = std::max(most_in_flight, queue_.size());
    return {};
  }

  std::expected<Collected, std::string> collect() override {
    if (queue_.empty())
      return std::unexpected(std::string(backend::NO_LAUNCH));
    const std::size_t index = queue_.front();
    queue_.erase(queue_.begin());
    if (fail_collect_of == index)
      return std::unexpected("clWaitForEvents: CL_OUT_OF_RESOURCES (-5)");
    const RecordedLaunch& launch = launches[index];
    Header header{};
    std::copy(launch.header.begin(), launch.header.end(), header.begin());
    Collected out;
    // Reported from the top down, as a card's hit list comes in no particular order.
    for (std::uint32_t i = launch.count; i-- > 0;) {
      const std::uint32_t nonce = launch.start + i;
      shared::set_nonce(header, nonce);
      if (consensus::hash_meets_target(stand_in(header), launch.target))
        out.nonces.push_back(nonce);
    }
    if (lose_hit_of == index && !out.nonces.empty())
      out.nonces.pop_back();
    out.reported = wrong_counter ? out.nonces.size() + 3 : out.nonces.size();
    out.device_time = std::chrono::nanoseconds(wrong_counter ? 0 : 12345);
    return out;
  }

  std::size_t in_flight() const override { return queue_.size(); }
  void abandon() override {
    ++abandons;
    queue_.clear();
  }

 private:
  std::vector<std::size_t> queue_;
};

std::expected<void, std::string> run(ScriptedCard& card, std::uint64_t seed = 0x1234567) {
  return backend::kyv::detail::self_test(card, card, seed, &stand_in);
}

// The CPU hits of one recorded launch with the stand-in hash, ascending.
std::vector<std::uint32_t> cpu_hits(const RecordedLaunch& launch) {
  Header header{};
  std::copy(launch.header.begin(), launch.header.end(), header.begin());
  std::vector<std::uint32_t> hits;
  for (std::uint32_t i = 0; i < launch.count; ++i) {
    const std::uint32_t nonce = launch.start + i;
    shared::set_nonce(header, nonce);
    if (consensus::hash_meets_target(stand_in(header), launch.target))
      hits.push_back(nonce);
  }
  return hits;
}

std::string hex_of(const Hash& digest) {
  return ::kyv::hex(digest);
}

TEST(KyvGenerator, FirstBytesFromStateOne) {
  Generator rng(1);
  std::vector<int> bytes;
  for (int i = 0; i < 8; ++i)
    bytes.push_back(rng.byte());
  EXPECT_EQ(bytes, (std::vector<int>{0x41, 0x41, 0x29, 0x25, 0x65, 0x01, 0x71, 0x0D}));
}

TEST(KyvGenerator, SeedFromTheClock) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point now;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {epoch, 1},
      {epoch + nanoseconds(2), 3},
      {epoch + nanoseconds(5), 5},
      {epoch - nanoseconds(1), backend::kyv::detail::FIXED_SEED},
      {epoch - std::chrono::hours(24 * 365), backend::kyv::detail::FIXED_SEED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(backend::kyv::detail::seed_from(c.now), c.seed);
  EXPECT_EQ(backend::kyv::detail::FIXED_SEED & 1, 1u);
}

TEST(KyvGenerator, StartNonceRule) {
  EXPECT_EQ(backend::kyv::detail::start_from_draw(0xFFFFFF90), 0x10u);
  EXPECT_EQ(backend::kyv::detail::start_from_draw(0xABCDEF00FFFFFF7Full), 0xFFFFFF7Fu);
  EXPECT_EQ(backend::kyv::detail::start_from_draw(0xFFFFFF80), 0u);
}

// The draws follow the generator in their stated order: 14 headers of 80 bytes, then each case's
// 76 bytes and (cases 0 and 1) one step for its start, the version bytes written over bytes 0-3.
TEST(KyvGenerator, DrawOrder) {
  const std::uint64_t seed = 1;
  const Draws draws = backend::kyv::detail::draw(seed);
  Generator rng(seed);
  for (const Header& header : draws.random_headers) {
    for (std::size_t i = 0; i < 80; ++i) {
      const std::uint8_t b = rng.byte();
      EXPECT_EQ(header[i], i < 4 ? backend::kyv::detail::VERSION_BYTES[i] : b) << i;
    }
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& scan = draws.cases[k];
    for (std::size_t i = 0; i < 76; ++i) {
      const std::uint8_t b = rng.byte();
      EXPECT_EQ(scan.prefix[i], i < 4 ? backend::kyv::detail::VERSION_BYTES[i] : b);
    }
    if (k < 2)
      EXPECT_EQ(scan.start, backend::kyv::detail::start_from_draw(rng.step()));
    else
      EXPECT_EQ(scan.start, 0xFFFFFF80u);
  }
  // From state 1 the first header's bytes 4-7 are the generator's fifth to eighth bytes.
  EXPECT_EQ(draws.random_headers[0][4], 0x65);
  EXPECT_EQ(draws.random_headers[0][7], 0x0D);
}

TEST(KyvSelfTest, CorrectCardPasses) {
  ScriptedCard card;
  ASSERT_TRUE(run(card).has_value());

  // The batch: the node's two vectors, then the 14 random headers of the seed.
  const auto vectors = kyvhash::header_vectors();
  ASSERT_EQ(vectors.size(), 2u);
  ASSERT_EQ(card.batch_headers.size(), 16u);
  EXPECT_EQ(card.batch_headers[0], vectors[0].header);
  EXPECT_EQ(card.batch_headers[1], vectors[1].header);
  const Draws draws = backend::kyv::detail::draw(0x1234567);
  EXPECT_EQ(card.batch_headers[2], draws.random_headers[0]);
  EXPECT_EQ(card.batch_headers[15], draws.random_headers[13]);

  // Three launches of 128 nonces at the 1-in-8 target, never more than two in flight, and
  // nothing left in flight.
  ASSERT_EQ(card.launches.size(), 3u);
  const consensus::Target target = backend::kyv::detail::scan_target();
  EXPECT_EQ(target[0], 0x1F);
  EXPECT_EQ(target[31], 0xFF);
  for (std::size_t k = 0; k < 3; ++k) {
    const RecordedLaunch& launch = card.launches[k];
    EXPECT_EQ(launch.header, draws.cases[k].prefix);
    EXPECT_EQ(launch.target, target);
    EXPECT_EQ(launch.start, draws.cases[k].start);
    EXPECT_EQ(launch.count, 128u);
    EXPECT_EQ(launch.algo, shared::ALGO_KYVHASH);
    EXPECT_LE(std::uint64_t{launch.start} + launch.count, std::uint64_t{1} << 32);
    EXPECT_FALSE(cpu_hits(launch).empty());  // the fixture exercises real comparisons
  }
  EXPECT_EQ(card.launches[2].start, 0xFFFFFF80u);
  EXPECT_EQ(card.most_in_flight, 2u);
  EXPECT_EQ(card.in_flight(), 0u);
  EXPECT_EQ(card.abandons, 0u);
}

// The hit counter and the device time are not the self-test's business.
TEST(KyvSelfTest, CounterAndDeviceTimeIgnored) {
  ScriptedCard card;
  card.wrong_counter = true;
  EXPECT_TRUE(run(card).has_value());
}

TEST(KyvSelfTest, WrongDigestNamesTheFirstIndexAndItsKind) {
  struct Case {
    std::set<std::size_t> wrong;
    std::size_t index;
    std::string kind;
  };
  std::set<std::size_t> all;
  for (std::size_t i = 0; i < 16; ++i)
    all.insert(i);
  const Case cases[] = {{all, 0, "the node's vector"},
                        {{1, 9}, 1, "the node's vector"},
                        {{2, 3, 15}, 2, "random"},
                        {{15}, 15, "random"}};
  for (const Case& c : cases) {
    ScriptedCard card;
    card.wrong_digests = c.wrong;
    const auto result = run(card);
    ASSERT_FALSE(result.has_value());
    ScriptedCard honest;
    const Hash cpu = *honest.kyv_batch(std::vector<Header>{card.batch_headers[c.index]})->begin();
    Hash gpu = cpu;
    gpu[5] ^= 0x40;
    EXPECT_EQ(result.error(), "header " + std::to_string(c.index) + " (" + c.kind + "): GPU " +
                                  hex_of(gpu) + " but CPU " + hex_of(cpu));
    EXPECT_TRUE(card.launches.empty());  // the scan phase never started
  }
}

// A batch answer shorter than the headers fails on its length, not on the digests it holds.
TEST(KyvSelfTest, ShortBatchAnswerFails) {
  for (const std::size_t dropped : {1u, 16u}) {
    ScriptedCard card;
    card.dropped_digests = dropped;
    const auto result = run(card);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "the batch hash gave " + std::to_string(16 - dropped) + " digests for 16 headers");
  }
}

TEST(KyvSelfTest, BatchErrorPassesThrough) {
  ScriptedCard card;
  card.batch_error = "read digests: CL_INVALID_VALUE (-30)";
  const auto result = run(card);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "read digests: CL_INVALID_VALUE (-30)");
}

TEST(KyvSelfTest, MissingHitNamesTheLaunch) {
  for (const std::size_t k : {0u, 1u, 2u}) {
    ScriptedCard card;
    card.lose_hit_of = k;
    const auto result = run(card);
    ASSERT_FALSE(result.has_value());
    const RecordedLaunch& launch = card.launches[k];
    const std::vector<std::uint32_t> cpu = cpu_hits(launch);
    ASSERT_GE(cpu.size(), 2u);
    char start[9];
    std::snprintf(start, sizeof start, "%08x", launch.start);
    // The card lost its highest-listed hit, which is the CPU's lowest nonce.
    EXPECT_EQ(result.error(), "launch " + std::to_string(k) + " over 128 nonces from " + start +
                                  ": GPU found " + std::to_string(cpu.size() - 1) + " hits, CPU " +
                                  std::to_string(cpu.size()) + " (first GPU " +
                                  std::to_string(cpu[1]) + ", first CPU " + std::to_string(cpu[0]) +
                                  ")");
    EXPECT_EQ(card.in_flight(), 0u);
  }
}

// An empty list shows "none" in place of the first nonce.
TEST(KyvSelfTest, EmptyHitListShowsNone) {
  // A card whose every launch reports nothing.
  class Silent final : public backend::MiningBackend, public backend::kyv::KyvOps {
   public:
    ScriptedCard inner;
    std::expected<std::vector<Hash>, std::string> kyv_batch(std::span<const Header> h) override {
      return inner.kyv_batch(h);
    }
    std::string name() const override { return "silent"; }
    bool has_kernel(shared::Algo) const override { return true; }
    bool supports(shared::Algo) const override { return true; }
    std::expected<void, std::string> enqueue(const Launch& l) override { return inner.enqueue(l); }
    std::expected<Collected, std::string> collect() override {
      auto got = inner.collect();
      if (got)
        got->nonces.clear();
      return got;
    }
    std::size_t in_flight() const override { return inner.in_flight(); }
    void abandon() override { inner.abandon(); }
  } card;
  const auto result = backend::kyv::detail::self_test(card, card, 99, &stand_in);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(": GPU found 0 hits, CPU "), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("(first GPU none, first CPU "), std::string::npos)
      << result.error();
}

// A failed enqueue or collect abandons the card and fails with the card's text, whatever is
// still in flight.
TEST(KyvSelfTest, LaunchFailureAbandons) {
  struct Case {
    std::optional<std::size_t> enqueue, collect;
    std::string text;
    std::size_t launches;
  };
  const Case cases[] = {
      {0, std::nullopt, "write header: CL_OUT_OF_RESOURCES (-5)", 1},
      {1, std::nullopt, "write header: CL_OUT_OF_RESOURCES (-5)", 2},  // case 0 in flight
      {2, std::nullopt, "write header: CL_OUT_OF_RESOURCES (-5)", 3},
      {std::nullopt, 0, "clWaitForEvents: CL_OUT_OF_RESOURCES (-5)", 2},
      {std::nullopt, 2, "clWaitForEvents: CL_OUT_OF_RESOURCES (-5)", 3},
  };
  for (const Case& c : cases) {
    ScriptedCard card;
    card.fail_enqueue_of = c.enqueue;
    card.fail_collect_of = c.collect;
    const auto result = run(card);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(card.abandons, 1u);
    EXPECT_EQ(card.in_flight(), 0u);
    EXPECT_EQ(card.launches.size(), c.launches);
  }
}

TEST(KyvSelfTest, SameSeedSameInputs) {
  ScriptedCard first;
  ScriptedCard second;
  const std::uint64_t seed = backend::kyv::detail::FIXED_SEED;
  ASSERT_TRUE(run(first, seed).has_value());
  ASSERT_TRUE(run(second, seed).has_value());
  EXPECT_EQ(first.batch_headers, second.batch_headers);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(first.launches[k].header, second.launches[k].header);
    EXPECT_EQ(first.launches[k].start, second.launches[k].start);
  }
}

// --- host tables ---

std::atomic<int> builds{0};
std::mutex gate_mutex;
std::condition_variable gate;
bool second_started = false;
bool hold_builds = false;

std::expected<std::vector<std::uint64_t>, std::string> counting_build(std::uint32_t window) {
  if (window == 99)
    return std::unexpected("no GPU tables for a window of 99 bits");
  ++builds;
  std::unique_lock lock(gate_mutex);
  gate.wait(lock, [] { return !hold_builds || second_started; });
  return std::vector<std::uint64_t>(4, window);
}

TEST(HostTables, OneAfterTheOtherBuildsTwice) {
  builds = 0;
  HostTableCache cache(&counting_build);
  {
    auto first = cache.get(16);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((**first)[0], 16u);
  }
  auto second = cache.get(16);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(builds.load(), 2);
}

TEST(HostTables, TogetherBuildOnce) {
  builds = 0;
  {
    const std::lock_guard lock(gate_mutex);
    hold_builds = true;
    second_started = false;
  }
  HostTableCache cache(&counting_build);
  backend::kyv::HostTables a;
  backend::kyv::HostTables b;
  std::thread first([&] { a = *cache.get(16); });
  std::thread second([&] {
    {
      const std::lock_guard lock(gate_mutex);
      second_started = true;
    }
    gate.notify_all();
    b = *cache.get(16);
  });
  first.join();
  second.join();
  {
    const std::lock_guard lock(gate_mutex);
    hold_builds = false;
  }
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.use_count(), 2);  // the cache holds no strong reference
}

TEST(HostTables, OtherWindowAndErrors) {
  builds = 0;
  HostTableCache cache(&counting_build);
  auto w16 = cache.get(16);
  auto w18 = cache.get(18);
  ASSERT_TRUE(w16 && w18);
  EXPECT_EQ((**w18)[0], 18u);
  auto again16 = cache.get(16);  // the entry now names 18
  EXPECT_EQ(builds.load(), 3);
  const auto refused = cache.get(99);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no GPU tables for a window of 99 bits");
  auto after = cache.get(16);  // the failed build left the cache empty
  EXPECT_EQ(builds.load(), 4);
}

TEST(HostTables, ProcessCacheUsesTheLibrary) {
  const auto refused = backend::kyv::host_tables(21);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no GPU tables for a window of 21 bits");
  const auto small = backend::kyv::host_tables(2);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(**small, *kyvhash::gpu_tables(2));
}

}  // namespace
