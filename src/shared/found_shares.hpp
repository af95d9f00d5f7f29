#pragma once
// `FoundShares`: where the workers hand the shares they found. Each share is first recorded
// (block count, best share), then queued for the pool session without blocking; a full queue
// drops it and counts it.
//
// Threads: every member may be called from any thread at once.

#include <cstdint>

#include "shared/algo.hpp"
#include "shared/share_queue.hpp"

namespace shared {

class BestShareState;
class Counters;
class Output;

class FoundShares {
 public:
  // The references must outlive it.
  FoundShares(ShareSender sender, BestShareState& best, Counters& counters, Output& output);

  // Counts a block candidate and keeps the best share, for shares of the current algorithm
  // (or any before the first job).
  void record_share(Algo algo, double difficulty, std::uint32_t nbits, bool is_block);

  // Queues the share for the pool without blocking; a full queue drops and counts it (the
  // first drop of the process prints one warning).
  void submit(FoundShare share);

 private:
  ShareSender sender_;
  BestShareState& best_;
  Counters& counters_;
  Output& output_;
};

}  // namespace shared
