#include "shared/best_share.hpp"

#include "consensus/consensus.hpp"

namespace shared {

bool BestShareState::switch_to(Algo algo) {
  std::lock_guard lock(mutex_);
  if (current_algo_ == algo) {
    return false;
  }
  if (current_algo_ != ALGO_NONE) {
    best_.reset();
  }
  current_algo_ = algo;
  return true;
}

Algo BestShareState::current_algo() const {
  std::lock_guard lock(mutex_);
  return current_algo_;
}

bool BestShareState::record(Algo algo, double difficulty, std::uint32_t nbits) {
  std::lock_guard lock(mutex_);
  if (current_algo_ != ALGO_NONE && current_algo_ != algo) {
    return false;
  }
  const bool better = best_ ? difficulty > best_->difficulty : difficulty > 0.0;
  if (better) {
    best_ = BestShare{difficulty, consensus::difficulty_of_bits(nbits), clock_.now()};
  }
  return true;
}

std::optional<BestShare> BestShareState::best_share() const {
  std::lock_guard lock(mutex_);
  return best_;
}

}  // namespace shared
