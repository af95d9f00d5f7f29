#include "shared/found_shares.hpp"

#include <utility>

#include "shared/best_share.hpp"
#include "shared/counters.hpp"
#include "shared/output.hpp"

namespace shared {

FoundShares::FoundShares(ShareSender sender, BestShareState& best, Counters& counters,
                         Output& output)
    : sender_(std::move(sender)), best_(best), counters_(counters), output_(output) {}

void FoundShares::record_share(Algo algo, double difficulty, std::uint32_t nbits, bool is_block) {
  if (best_.record(algo, difficulty, nbits) && is_block) {
    counters_.block_found();
  }
}

void FoundShares::submit(FoundShare share) {
  if (sender_.try_send(share)) {
    return;
  }
  if (counters_.share_dropped()) {
    output_.error(
        "[miner] submit queue full - dropping shares. The pool difficulty is too low for this "
        "hashrate; it should retarget shortly.");
  }
}

}  // namespace shared
