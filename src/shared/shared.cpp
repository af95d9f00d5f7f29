/*
 * Builds the miner's shared record as one heap object and hands out references to its parts. The
 * constructor passes the configuration on to `Parts`, which replaces absent CPU callbacks with
 * defaults, clamps the intensity and wires the parts to one another. The accessors only
 * dereference `parts_`, so what they return is valid for as long as the record lives.
 */
#include "shared/shared.hpp"

#include <utility>

#include "kyvhash/lib.hpp"
#include "shared/announcer.hpp"
#include "shared/best_share.hpp"
#include "shared/counters.hpp"
#include "shared/found_shares.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/intensity.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"

namespace shared {

namespace {

// An empty callback becomes one that returns a successful `expected` for whatever algorithm is
// asked, so `CpuPlan` gets a callable either way.
CpuPlan::CanMine or_default(CpuPlan::CanMine f) {
  if (f) {
    return f;
  }
  return [](Algo) { return std::expected<void, std::string>{}; };
}

CpuPlan::ReferenceReady or_default(CpuPlan::ReferenceReady f) {
  if (f) {
    return f;
  }
  // The status is an optional around an outcome, and both layers must hold a value: no outcome yet
  // and an outcome without a value both read as not ready. Other algorithms get false without a
  // status call.
  return [](Algo algo) {
    if (algo != ALGO_KYVHASH) {
      return false;
    }
    const std::optional<kyvhash::Outcome> outcome = kyvhash::status();
    return outcome.has_value() && outcome->has_value();
  };
}

}  // namespace

// Declared in the order they are built: each part refers only to those above it.
struct Shared::Parts {
  Parts(ShareSender sender, SharedConfig config, std::shared_ptr<Output> out)
      : output(std::move(out)),
        plan{clamp_intensity(config.intensity), config.default_window},
        clock(std::move(config.now)),
        gpus(config.gpu_count),
        best(clock),
        cpu(config.mining_threads, config.standby_threads,
            or_default(std::move(config.cpu_can_mine)),
            or_default(std::move(config.cpu_reference_ready))),
        announcer(config.gpu_planned, cpu, gpus, *output),
        board(clock, counters, best, announcer),
        shares(std::move(sender), best, counters, *output) {}

  // Declared first, so built first and destroyed last: `announcer` and `shares` are given
  // `*output`, which must already be set and not null.
  std::shared_ptr<Output> output;
  const MiningPlan plan;
  const MinerClock clock;
  Counters counters;
  GpuSlots gpus;
  BestShareState best;
  const CpuPlan cpu;
  const Announcer announcer;
  JobBoard board;
  FoundShares shares;
};

Shared::Shared(ShareSender share_sender, SharedConfig config, std::shared_ptr<Output> output)
    : parts_(
          std::make_unique<Parts>(std::move(share_sender), std::move(config), std::move(output))) {}

// Defined here because `unique_ptr` needs the complete `Parts` to delete it, and the header only
// declares that type.
Shared::~Shared() = default;

const MiningPlan& Shared::plan() const noexcept {
  return parts_->plan;
}
const MinerClock& Shared::clock() const noexcept {
  return parts_->clock;
}
JobBoard& Shared::board() noexcept {
  return parts_->board;
}
Counters& Shared::counters() noexcept {
  return parts_->counters;
}
GpuSlots& Shared::gpus() noexcept {
  return parts_->gpus;
}
BestShareState& Shared::best() noexcept {
  return parts_->best;
}
const CpuPlan& Shared::cpu() const noexcept {
  return parts_->cpu;
}
const Announcer& Shared::announcer() const noexcept {
  return parts_->announcer;
}
FoundShares& Shared::shares() noexcept {
  return parts_->shares;
}
Output& Shared::output() const noexcept {
  return *parts_->output;
}

std::shared_ptr<Output> Shared::shared_output() const noexcept {
  return parts_->output;
}

}  // namespace shared
