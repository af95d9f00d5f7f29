#include "shared/job_board.hpp"

#include "consensus/consensus.hpp"
#include "shared/announcer.hpp"
#include "shared/best_share.hpp"
#include "shared/clock.hpp"
#include "shared/counters.hpp"

namespace shared {

JobBoard::JobBoard(const MinerClock& clock, Counters& counters, BestShareState& best,
                   const Announcer& announcer)
    : clock_(clock), counters_(counters), best_(best), announcer_(announcer) {}

std::uint64_t JobBoard::begin_session() noexcept {
  return next_session_.fetch_add(1, std::memory_order_relaxed);
}

void JobBoard::publish_job(MinerJob job) {
  counters_.set_last_nbits(job.nbits);
  if (job.height) {
    const std::uint32_t height = *job.height;
    if (counters_.swap_last_height(height) != height) {
      announcer_.new_height(height, consensus::difficulty_of_bits(job.nbits));
    }
  }

  const Algo algo = job.algo;
  if (best_.switch_to(algo)) {
    announcer_.announce(algo);
  }

  {
    std::lock_guard lock(mutex_);
    if (!job_) {
      started_us_.store(clock_.now_us());
    }
    job_ = std::move(job);
    generation_.fetch_add(1);
  }
  cv_.notify_all();
}

void JobBoard::clear_job() {
  {
    std::lock_guard lock(mutex_);
    job_.reset();
  }
  generation_.fetch_add(1);
}

Algo JobBoard::current_algo() const {
  return best_.current_algo();
}

std::pair<std::uint64_t, MinerJob> JobBoard::wait_for_job() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return job_.has_value(); });
  return {generation_.load(), job_->clone()};
}

std::pair<std::uint64_t, MinerJob> JobBoard::wait_for_job_after(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return job_.has_value() && generation_.load() != generation; });
  return {generation_.load(), job_->clone()};
}

void JobBoard::capability_changed(Algo algo) {
  if (algo != current_algo()) {
    return;
  }
  announcer_.announce(algo);
  {
    std::lock_guard lock(mutex_);
    if (!job_) {
      return;
    }
    generation_.fetch_add(1);
  }
  cv_.notify_all();
}

bool JobBoard::has_job() const {
  std::lock_guard lock(mutex_);
  return job_.has_value();
}

}  // namespace shared
