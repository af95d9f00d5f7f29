/*
 * Mines KYVHash on one CPU thread, as a loop of steps over the jobs of the board. A step takes a
 * job and decides whether this thread works on it; mine() then walks the thread's extranonce2
 * values, pass() hashes a few nonces and hands in shares, and pause() throttles. The position in
 * the search outlives a step, so the same work is resumed where it was left. The generation taken
 * with the job is compared after each pass and during pauses to notice a newer one.
 */
#include "worker/cpu_worker.hpp"

#include <array>
#include <span>
#include <thread>

#include "kyvhash/lib.hpp"
#include "shared/counters.hpp"
#include "shared/found_shares.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"

namespace worker {

namespace {

constexpr std::string_view NOT_KYVHASH =
    "the job's version lacks bit 11 (0x800), and KYVHash is the only proof of work this miner "
    "mines";

// Nonces a pass hashes (together), and so the most hashes a busy thread takes to see a new job.
constexpr std::size_t PASS_NONCES = 4;

// An unsigned sum that wrapped is smaller than either operand. UINT64_MAX - 1 plus 4 wraps to 2,
// so UINT64_MAX is returned; a wrapped counter would go back to values already searched.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? ~std::uint64_t{0} : sum;
}

}  // namespace

std::expected<void, std::string> cpu_can_mine(shared::Algo algo, bool wait) {
  if (algo != shared::ALGO_KYVHASH) {
    return std::unexpected(std::string(NOT_KYVHASH));
  }
  if (wait) {
    const kyvhash::Outcome outcome = kyvhash::initialize();
    if (!outcome) {
      return std::unexpected(outcome.error().text());
    }
    return {};
  }
  // Two levels: an empty optional means the build has not finished, and a present outcome may
  // itself hold an error. Only the second makes the CPU unable.
  const std::optional<kyvhash::Outcome> outcome = kyvhash::status();
  if (outcome && !*outcome) {
    return std::unexpected(outcome->error().text());
  }
  return {};  // ready, or still being built
}

void run_cpu_worker(SharedParts shared, std::uint64_t index, std::uint64_t stride, bool standby) {
  detail::CpuWorker(shared, index, stride, standby).run();
}

namespace detail {

// A stride of 0 becomes 1, since the counter would otherwise never move on. Only the thread with
// index 0 reports, so a condition that all threads meet is printed once.
CpuWorker::CpuWorker(SharedParts shared, std::uint64_t index, std::uint64_t stride, bool standby,
                     CpuWorkerHooks hooks)
    : shared_(shared),
      index_(index),
      stride_(stride == 0 ? 1 : stride),
      standby_(standby),
      hooks_(std::move(hooks)),
      label_("CPU thread " + std::to_string(index)),
      reporter_(index == 0),
      counter_(index) {
  if (!hooks_.hash_many) {
    if (hooks_.hash) {
      // The lambda keeps its own copy of the hash function and so does not refer back to this
      // object.
      hooks_.hash_many = [hash = hooks_.hash](std::span<const consensus::Header> headers,
                                              std::span<consensus::Hash> out) {
        for (std::size_t i = 0; i < headers.size(); ++i) {
          out[i] = hash(headers[i]);
        }
      };
    } else {
      hooks_.hash_many = consensus::kyvhash_reference_many;
    }
  }
  if (!hooks_.kyvhash_can_hash) {
    hooks_.kyvhash_can_hash = [] { return cpu_can_mine(shared::ALGO_KYVHASH, true); };
  }
  if (!hooks_.now) {
    hooks_.now = [] { return Clock::now(); };
  }
  if (!hooks_.sleep) {
    hooks_.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  }
}

void CpuWorker::run() {
  for (;;) {
    step();
  }
}

void CpuWorker::step() {
  // The first step, and a step after leaving for a newer generation, take whatever job is current.
  // After a skipped or exhausted job the thread waits for a later generation; taking the current
  // one would loop on the same job.
  auto [generation, job] =
      take_current_ ? shared_.board.wait_for_job() : shared_.board.wait_for_job_after(generation_);
  generation_ = generation;
  take_current_ = false;

  if (standby_ && shared_.gpus.gpu_mines(job.algo)) {
    return;  // a GPU mines it; stand by silently
  }

  // The algorithm is tested first, so the call that may block on building the tables is made only
  // for a KYVHash job. The message appears once for a run of skipped jobs with the same algorithm;
  // mining a job resets last_reported_.
  if (job.algo != shared::ALGO_KYVHASH || !hooks_.kyvhash_can_hash()) {
    if (reporter_ && job.algo != last_reported_) {
      shared_.output.error("[miner] " + label_ + " has no " +
                           std::string(shared::algo_name(job.algo)) +
                           " implementation - idle until a job it can hash");
    }
    last_reported_ = job.algo;
    return;
  }

  // previous_ changes only after mining, so a job skipped in between does not lose the position.
  // Other work starts again at this thread's own index.
  if (!(previous_ && previous_->same_work(job))) {
    counter_ = index_;
    nonce_position_ = 0;
  }

  const Leave leave = mine(job);
  previous_ = std::move(job);
  last_reported_ = shared::ALGO_NONE;
  if (leave == Leave::generation) {
    take_current_ = true;
  }
}

CpuWorker::Leave CpuWorker::mine(const shared::MinerJob& job) {
  // When nbits gives no target, shares are still found and submitted, but none is flagged as a
  // block.
  const std::optional<consensus::Target> block_target = consensus::target_from_bits(job.nbits);
  const std::uint64_t size = job.extranonce2_size;
  for (;;) {
    // The limit is tested up to 7 bytes because a shift by 64 would be undefined, and 8 bytes hold
    // any counter value. With size 1, index 3 and stride 4 the thread searches 3, 7, ... 255 and
    // stops at 259, as the limit is 256.
    if (size <= 7 && counter_ >= (std::uint64_t{1} << (8 * size))) {
      if (reporter_) {
        shared_.output.error("[miner] " + label_ + ": searched all " + std::to_string(size) +
                             "-byte extranonce2 values of this job - idle until the next one");
      }
      return Leave::exhausted;
    }

    // Coinbase and merkle root once per extranonce2 value; only the nonce changes below.
    const std::vector<std::uint8_t> extranonce2 = shared::extranonce2_bytes(counter_, size);
    consensus::Header header = shared::build_header(job, extranonce2);

    for (;;) {
      const Clock::time_point start = hooks_.now();
      const bool value_done = pass(job, header, extranonce2, block_target);
      if (shared_.intensity < 100) {
        pause(hooks_.now() - start);
      }
      if (shared_.board.job_generation() != generation_) {
        // Position 0 means the pass finished this extranonce2 value. Without the step here,
        // resuming the same work would hash the whole value again.
        if (nonce_position_ == 0) {
          counter_ = saturating_add(counter_, stride_);
        }
        return Leave::generation;
      }
      if (value_done) {
        break;
      }
    }
    counter_ = saturating_add(counter_, stride_);
  }
}

bool CpuWorker::pass(const shared::MinerJob& job, consensus::Header& header,
                     const std::vector<std::uint8_t>& extranonce2,
                     const std::optional<consensus::Target>& block_target) {
  // Up to four nonces, fewer when the range ends inside the pass; hashed together.
  const std::uint32_t first = nonce_position_;
  const std::uint32_t left = hooks_.last_nonce - first;  // nonces after the first
  // One is added only when left is below 4, so the sum cannot wrap even for the full 32-bit range.
  // With last_nonce 5, the first pass hashes nonces 0 to 3, the second has left = 1 and hashes 4
  // and 5, and then count 2 > left 1 ends the value.
  const std::size_t count = left < PASS_NONCES ? std::size_t{left} + 1 : PASS_NONCES;
  std::array<consensus::Header, PASS_NONCES> headers;
  for (std::size_t k = 0; k < count; ++k) {
    shared::set_nonce(header, first + static_cast<std::uint32_t>(k));
    headers[k] = header;
  }
  std::array<consensus::Hash, PASS_NONCES> hashes;
  hooks_.hash_many(std::span(headers.data(), count), std::span(hashes.data(), count));

  for (std::size_t k = 0; k < count; ++k) {
    const consensus::Hash& hash = hashes[k];
    if (consensus::hash_meets_target(hash, job.share_target)) {
      const std::uint32_t nonce = first + static_cast<std::uint32_t>(k);
      const bool is_block = block_target && consensus::hash_meets_target(hash, *block_target);
      shared_.shares.record_share(job.algo, shared::share_difficulty(hash), job.nbits, is_block);
      shared_.shares.submit(shared::FoundShare{job.job_id, extranonce2, shared::hash_hex(hash),
                                               job.ntime, nonce, is_block, job.session});
    }
  }
  const bool value_done = count > left;  // the pass reached the last nonce
  nonce_position_ = value_done ? 0 : first + static_cast<std::uint32_t>(count);
  shared_.counters.add_cpu_hashes(count);
  return value_done;
}

void CpuWorker::pause(Clock::duration pass_time) {
  const std::uint32_t intensity = shared_.intensity;
  // pass * (100 - I) / I, rounded to the nearest nanosecond.
  const auto pass_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pass_time).count();
  if (pass_ns <= 0) {
    return;
  }
  // An 8 ms pass at intensity 80 gives 8 * 20 / 80 = 2 ms of pause; at intensity 10 it gives 72
  // ms, slept in 5 ms slices. Intensity must not be 0, as it is the divisor.
  const long double exact = static_cast<long double>(pass_ns) * (100 - intensity) / intensity;
  const std::chrono::nanoseconds pause(static_cast<std::int64_t>(exact + 0.5L));
  const std::chrono::nanoseconds slice =
      std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(5));
  const Clock::time_point deadline = hooks_.now() + pause;
  // Compared with the job's own generation, not one read now: a job that arrived during the
  // pass must not wait out a whole pause (it reaches the thread within one slice at most).
  while (hooks_.now() < deadline && shared_.board.job_generation() == generation_) {
    hooks_.sleep(slice);
  }
}

}  // namespace detail
}  // namespace worker
