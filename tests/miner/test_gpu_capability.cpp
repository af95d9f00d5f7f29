// The GPU capability guard: what it writes into the shared state, when it calls
// capability_changed, and that dropping it withdraws what it set.
// Test labels: concurrency

#include <gtest/gtest.h>
#include <expected>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "kyvhash/lib.hpp"
#include "shared/gpu_capability.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "support/recording_output.hpp"

namespace {

constexpr std::uint32_t KYVHASH_BIT = 1u << shared::ALGO_KYVHASH.index();

// Two GPU slots, a KYVHash job held (so every capability change bumps the generation), and a
// CPU reference whose readiness the test switches. While the tables are being built the CPU
// reports no reason (it counts as able for the announcement) but is not ready to check hits.
struct Rig {
  Rig() {
    auto [sender, r] = shared::make_share_queue(16);
    receiver = std::move(r);
    shared::SharedConfig config;
    config.gpu_count = 2;
    config.gpu_planned[shared::ALGO_KYVHASH] = true;
    config.cpu_can_mine = [](shared::Algo algo) -> std::expected<void, std::string> {
      if (algo != shared::ALGO_KYVHASH) {
        return std::unexpected("not KYVHash");
      }
      return {};
    };
    config.cpu_reference_ready = [flag = cpu_ready](shared::Algo algo) {
      return algo == shared::ALGO_KYVHASH && flag->load();
    };
    state = std::make_shared<shared::Shared>(std::move(sender), config, out);
    shared::MinerJob job;
    job.algo = shared::ALGO_KYVHASH;
    job.version = 0x20000800;
    state->board().publish_job(job);
  }

  // capability_changed calls since the last look.
  std::uint64_t changes() {
    const std::uint64_t now = state->board().job_generation();
    const std::uint64_t seen = now - generation;
    generation = now;
    return seen;
  }

  std::shared_ptr<std::atomic<bool>> cpu_ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<testing_support::RecordingOutput> out =
      std::make_shared<testing_support::RecordingOutput>();
  shared::ShareReceiver receiver;
  std::shared_ptr<shared::Shared> state;
  std::uint64_t generation = 1;  // after the one published job
};

shared::GpuCapability guard_of(shared::Shared& state, std::uint64_t gpu) {
  return shared::GpuCapability(state.gpus(), state.board(), state.clock(), state.cpu(), gpu);
}

const auto HAS_KYVHASH = [](shared::Algo algo) { return algo == shared::ALGO_KYVHASH; };
const auto NO_KERNEL = [](shared::Algo) { return false; };

TEST(GpuCapability, OpenedWhileTablesBuildIsAdvertisedAtTheFirstPreparation) {
  Rig rig;
  auto guard = guard_of(*rig.state, 1);
  guard.publish(HAS_KYVHASH);  // tables still being built: not yet
  EXPECT_FALSE(guard.holds(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 0u);
  EXPECT_EQ(rig.state->gpus().gpu_caps(1), 0u);
  EXPECT_EQ(rig.changes(), 0u);

  rig.cpu_ready->store(true);
  guard.advertise();  // the kernel passed its self-test
  EXPECT_TRUE(guard.holds(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 1u);
  EXPECT_EQ(rig.state->gpus().gpu_caps(1), KYVHASH_BIT);
  EXPECT_EQ(rig.state->gpus().gpu_caps(0), 0u);
  EXPECT_EQ(rig.changes(), 1u);
  EXPECT_TRUE(rig.state->gpus().gpu_mines(shared::ALGO_KYVHASH));
}

TEST(GpuCapability, EachTransitionChangesOnceAndRepeatsChangeNothing) {
  Rig rig;
  rig.cpu_ready->store(true);
  auto guard = guard_of(*rig.state, 0);

  // A reopened card with the CPU tables long verified is offered at once, before its kernel.
  guard.publish(HAS_KYVHASH);
  EXPECT_TRUE(guard.holds(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.changes(), 1u);
  const std::uint64_t ready_at = rig.state->gpus().gpu_ready_at_us(0);
  guard.publish(HAS_KYVHASH);
  guard.advertise();
  EXPECT_EQ(rig.changes(), 0u);
  EXPECT_EQ(rig.state->gpus().gpu_ready_at_us(0), ready_at);  // no second write
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 1u);

  // A failed preparation withdraws; a second withdraw changes nothing.
  guard.withdraw();
  EXPECT_EQ(rig.state->gpus().gpu_caps(0), 0u);
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 0u);
  EXPECT_EQ(rig.changes(), 1u);
  guard.withdraw();
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 0u);
  EXPECT_EQ(rig.changes(), 0u);
  // The ready time stays where it was when the bit went.
  EXPECT_EQ(rig.state->gpus().gpu_ready_at_us(0), ready_at);

  // Publishing clears what the card or the CPU can no longer do.
  guard.publish(HAS_KYVHASH);
  EXPECT_EQ(rig.changes(), 1u);
  guard.publish(NO_KERNEL);
  EXPECT_FALSE(guard.holds(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.changes(), 1u);
  guard.publish(HAS_KYVHASH);
  rig.cpu_ready->store(false);
  guard.publish(HAS_KYVHASH);
  EXPECT_FALSE(guard.holds(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 0u);
  EXPECT_EQ(rig.changes(), 2u);
}

TEST(GpuCapability, DroppingWithdrawsWhatItHolds) {
  Rig rig;
  rig.cpu_ready->store(true);
  auto other = guard_of(*rig.state, 0);
  other.advertise();
  {
    auto stopping = guard_of(*rig.state, 1);
    stopping.advertise();
    EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 2u);
    rig.changes();
  }
  EXPECT_EQ(rig.changes(), 1u);
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 1u);
  EXPECT_EQ(rig.state->gpus().gpu_caps(1), 0u);
  EXPECT_EQ(rig.state->gpus().gpu_caps(0), KYVHASH_BIT);

  {
    auto never = guard_of(*rig.state, 1);  // held nothing: its drop changes nothing
  }
  EXPECT_EQ(rig.changes(), 0u);
}

TEST(GpuCapability, ASlotBeyondTheVectorsChangesOnlyTheCount) {
  Rig rig;
  auto guard = guard_of(*rig.state, 7);
  guard.advertise();
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 1u);
  EXPECT_EQ(rig.state->gpus().gpu_caps(0) | rig.state->gpus().gpu_caps(1), 0u);
  guard.withdraw();
  EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 0u);
}

// The record's own CPU reference check, the library's status: nothing is offered before the
// tables are built and verified, and the card is offered once they are.
TEST(GpuCapability, TheLibraryStatusDecidesWithoutAHook) {
  ASSERT_FALSE(kyvhash::status().has_value()) << "this test process must not have hashed yet";
  auto [sender, receiver] = shared::make_share_queue(16);
  shared::SharedConfig config;
  config.gpu_count = 1;
  auto state = std::make_shared<shared::Shared>(
      std::move(sender), config, std::make_shared<testing_support::RecordingOutput>());
  auto guard = guard_of(*state, 0);
  guard.publish(HAS_KYVHASH);
  EXPECT_FALSE(guard.holds(shared::ALGO_KYVHASH));
  ASSERT_TRUE(kyvhash::initialize().has_value());
  guard.publish(HAS_KYVHASH);
  EXPECT_TRUE(guard.holds(shared::ALGO_KYVHASH));
  EXPECT_EQ(state->gpus().gpu_caps(0), KYVHASH_BIT);
}

}  // namespace
