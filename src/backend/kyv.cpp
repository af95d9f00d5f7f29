/*
 * Checks a GPU backend against the CPU before its results are relied on, and shares the host copy
 * of the precomputed tables. The self-test draws its inputs from one seed, compares a batch of
 * digests, then runs three nonce scans and compares their hit lists with a CPU scan of the same
 * ranges. The first difference or backend error ends it with a text. Apart from that, a
 * mutex-guarded cache hands out tables by window without keeping them alive itself.
 */
#include "backend/kyv.hpp"

#include <algorithm>
#include <iterator>

#include "backend/backend.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/lib.hpp"
#include "shared/job.hpp"
#include "text/hex.hpp"

namespace backend::kyv {

namespace detail {

namespace {

// Only the capacity reserved for the batch; its real size is the vectors plus the random headers.
constexpr std::size_t BATCH_HEADERS = 16;

void put_version(std::span<std::uint8_t> bytes) noexcept {
  std::copy(VERSION_BYTES.begin(), VERSION_BYTES.end(), bytes.begin());
}

template <std::size_t N>
void fill_random(Generator& rng, std::array<std::uint8_t, N>& bytes) noexcept {
  for (std::uint8_t& b : bytes)
    b = rng.byte();
  // Written after the random bytes, so the generator advances N bytes whatever the version is.
  put_version(bytes);
}

std::string first_nonce(const std::vector<std::uint32_t>& nonces) {
  return nonces.empty() ? std::string("none") : std::to_string(nonces.front());
}

// Three launches through the backend, at most two in flight, collected in order; each result's
// nonces sorted. After a failed enqueue or collect the backend is abandoned.
std::expected<std::vector<std::vector<std::uint32_t>>, std::string> run_scans(
    MiningBackend& backend, const std::array<ScanCase, 3>& cases, const consensus::Target& target) {
  std::vector<std::vector<std::uint32_t>> lists;
  // Every error path goes through here, so launches still in flight are given up before the error
  // is returned.
  auto fail = [&backend](std::string text) {
    backend.abandon();
    return std::unexpected(std::move(text));
  };
  auto collect_one = [&]() -> std::expected<void, std::string> {
    auto collected = backend.collect();
    if (!collected)
      return std::unexpected(std::move(collected.error()));
    std::vector<std::uint32_t> nonces = std::move(collected->nonces);
    // The CPU list is built in ascending order and compared with ==, so the order of the GPU's
    // hits must not matter. Duplicates stay in, so a nonce reported twice counts as a mismatch.
    std::sort(nonces.begin(), nonces.end());
    lists.push_back(std::move(nonces));
    return {};
  };
  for (const ScanCase& scan : cases) {
    const Launch launch{std::span<const std::uint8_t, 76>(scan.prefix),
                        std::span<const std::uint8_t, 32>(target), scan.start, SCAN_NONCES,
                        shared::ALGO_KYVHASH};
    if (auto queued = backend.enqueue(launch); !queued)
      return fail(std::move(queued.error()));
    // With two slots the order is: enqueue 0, enqueue 1, collect 0, enqueue 2, collect 1; the loop
    // below then collects 2. So lists[k] belongs to cases[k].
    if (backend.in_flight() == MAX_IN_FLIGHT) {
      if (auto done = collect_one(); !done)
        return fail(std::move(done.error()));
    }
  }
  while (backend.in_flight() > 0) {
    if (auto done = collect_one(); !done)
      return fail(std::move(done.error()));
  }
  // The caller indexes the lists by case, so a missing one must end here.
  if (lists.size() != cases.size()) {
    return fail("collected " + std::to_string(lists.size()) + " of " +
                std::to_string(cases.size()) + " launches");
  }
  return lists;
}

}  // namespace

// A xorshift step: a state of zero would stay zero for good, so the seed must not be zero.
std::uint64_t Generator::step() noexcept {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return state_;
}

std::uint64_t seed_from(std::chrono::system_clock::time_point now) noexcept {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (since.count() < 0)
    return FIXED_SEED;
  // Setting the low bit keeps the seed non-zero; counts of 6 and 7 both give 7.
  return static_cast<std::uint64_t>(since.count()) | 1;
}

consensus::Target scan_target() noexcept {
  consensus::Target target;
  target.fill(0xFF);
  target[0] = 0x1F;
  return target;
}

std::uint32_t start_from_draw(std::uint64_t step) noexcept {
  // The cast keeps the low 32 bits, and the remainder lies in 0 to LAST_START - 1, so a drawn
  // start never equals the fixed third one.
  return static_cast<std::uint32_t>(step) % LAST_START;
}

// The same seed reproduces every input, provided the order of the draws stays: all random headers,
// then each case's prefix followed by its start.
Draws draw(std::uint64_t seed) {
  Generator rng(seed);
  Draws draws;
  for (consensus::Header& header : draws.random_headers)
    fill_random(rng, header);
  for (std::size_t k = 0; k < draws.cases.size(); ++k) {
    ScanCase& scan = draws.cases[k];
    fill_random(rng, scan.prefix);
    // The third case takes no draw for its start, so the highest range is scanned on every run.
    scan.start = k < 2 ? start_from_draw(rng.step()) : LAST_START;
  }
  return draws;
}

// The vectors' digests are stored values and do not pass through `reference`, while the random
// headers and the scans rest on it. The scans start only once every batch digest has matched.
std::expected<void, std::string> self_test(KyvOps& ops, MiningBackend& backend, std::uint64_t seed,
                                           consensus::ReferenceHash reference) {
  const Draws draws = draw(seed);

  // Batch phase: the node's vectors first, then the random headers with their CPU digests.
  std::vector<consensus::Header> headers;
  std::vector<consensus::Hash> expected;
  headers.reserve(BATCH_HEADERS);
  expected.reserve(BATCH_HEADERS);
  const std::vector<kyvhash::HeaderVector> vectors = kyvhash::header_vectors();
  for (const kyvhash::HeaderVector& vector : vectors) {
    headers.push_back(vector.header);
    expected.push_back(vector.digest);
  }
  for (const consensus::Header& header : draws.random_headers) {
    headers.push_back(header);
    expected.push_back(reference(header));
  }
  // Digests are matched to headers by position, which is also how the error text tells a vector
  // from a random header.
  auto digests = ops.kyv_batch(headers);
  if (!digests)
    return std::unexpected(std::move(digests.error()));
  // A short answer must not pass by comparing only what it holds.
  if (digests->size() != headers.size()) {
    return std::unexpected("the batch hash gave " + std::to_string(digests->size()) +
                           " digests for " + std::to_string(headers.size()) + " headers");
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if ((*digests)[i] != expected[i]) {
      return std::unexpected("header " + std::to_string(i) + " (" +
                             (i < vectors.size() ? "the node's vector" : "random") + "): GPU " +
                             ::kyv::hex((*digests)[i]) + " but CPU " + ::kyv::hex(expected[i]));
    }
  }

  // Scan phase.
  const consensus::Target target = scan_target();
  auto lists = run_scans(backend, draws.cases, target);
  if (!lists)
    return std::unexpected(std::move(lists.error()));
  for (std::size_t k = 0; k < draws.cases.size(); ++k) {
    const ScanCase& scan = draws.cases[k];
    consensus::Header header{};
    std::copy(scan.prefix.begin(), scan.prefix.end(), header.begin());
    std::vector<std::uint32_t> cpu;
    // One header serves the whole range: the prefix stays and set_nonce rewrites the nonce before
    // each hash.
    for (std::uint32_t i = 0; i < SCAN_NONCES; ++i) {
      const std::uint32_t nonce = scan.start + i;
      shared::set_nonce(header, nonce);
      if (consensus::hash_meets_target(reference(header), target))
        cpu.push_back(nonce);
    }
    const std::vector<std::uint32_t>& gpu = (*lists)[k];
    if (gpu != cpu) {
      return std::unexpected(
          "launch " + std::to_string(k) + " over " + std::to_string(SCAN_NONCES) + " nonces from " +
          text::hex_u32(scan.start) + ": GPU found " + std::to_string(gpu.size()) + " hits, CPU " +
          std::to_string(cpu.size()) + " (first GPU " + first_nonce(gpu) + ", first CPU " +
          first_nonce(cpu) + ")");
    }
  }
  return {};
}

// The lock is held through the build, so a second caller for the same window waits and then shares
// the tables instead of building them again.
std::expected<HostTables, std::string> HostTableCache::get(std::uint32_t window) {
  const std::lock_guard hold(mutex_);
  if (entry_ && entry_->first == window) {
    // The entry does not own the tables: once the last holder lets go, lock() gives null and they
    // are built afresh.
    if (HostTables live = entry_->second.lock())
      return live;
  }
  // Dropped before the build, so a failed one leaves the cache empty and the next call tries
  // again. Holders of another window's tables keep them, but asking for 10, 12 and 10 again builds
  // three times.
  entry_.reset();
  auto built = build_(window);
  if (!built)
    return std::unexpected(std::move(built.error()));
  auto tables = std::make_shared<const std::vector<std::uint64_t>>(std::move(*built));
  entry_.emplace(window, tables);
  return HostTables(std::move(tables));
}

}  // namespace detail

std::expected<void, std::string> self_test(KyvOps& ops, MiningBackend& backend) {
  return detail::self_test(ops, backend, detail::seed_from(std::chrono::system_clock::now()),
                           consensus::KYVHASH);
}

std::expected<HostTables, std::string> host_tables(std::uint32_t window) {
  // One cache for the whole process, so backends asking for the same window share one copy; the
  // language makes its first construction thread-safe.
  static detail::HostTableCache CACHE(&kyvhash::gpu_tables);
  return CACHE.get(window);
}

}  // namespace backend::kyv
