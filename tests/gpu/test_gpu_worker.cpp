// The GPU worker's job loop over a scripted device, one turn at a time on the test thread with a
// fake clock and a fake reference hash: the search position and its strides, launch sizes and
// the hit-buffer cap, the checks of reported nonces, the intensity pause, failures and reopening.
// Test labels: concurrency

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/counters.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "worker_rig.hpp"

namespace {

using namespace std::chrono_literals;
using gpu_worker::detail::Worker;
using testing_support::kyv_job;
using testing_support::WorkerRig;

// One extranonce2 value covers this many nonces. The count needs 64 bits, because 2^32 is one more
// than a 32-bit nonce can hold; the scenarios subtract from it to get start nonces near the top of
// the range.
constexpr std::uint64_t NONCES = std::uint64_t{1} << 32;

// The name becomes part of the gtest name, so it has to be unique and made of letters, digits or
// underscores. The intensity goes into the config before the rig is built, and a scenario
// therefore can't change it afterwards through this struct.
struct Case {
  const char* name;
  std::uint32_t intensity = 100;
  std::function<void(WorkerRig&)> scenario;
};

// rfind with position 0 can match at the very start and nowhere else, so this is a prefix test. It
// counts lines whose tail varies, where has_line needs the whole text.
std::size_t count_starting(const std::vector<std::string>& log, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](const auto& s) { return s.rfind(prefix, 0) == 0; }));
}

const std::vector<Case> CASES = {
    {"StridesStartAtTheSlotsFirstValue", 100,
     [](WorkerRig& rig) {
       // 2 CPU threads, 2 GPUs: slot 1 searches 3, 7, 11, ...
       auto worker = rig.make(3, 4, 1);
       // start() opens the card and step() runs one turn of the job loop. The order matters in
       // each scenario: start first, then the turn, with the job published before the turn that is
       // to mine it.
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       // Something has to end the turn, or it would go on launching over the job's large search
       // space. The index is that of a collect, counted from 0 over the life of the rig, which is
       // why second turns pass collect_calls instead of 0.
       rig.stale_after(0, job);
       ASSERT_TRUE(worker->step());
       // Maps each header of the job's first 8 extranonce2 values back to its value. at() throws
       // for a header outside them, so a launch with a wrong header fails the test instead of
       // comparing against a default.
       const auto headers = rig.headers_of(job, 8);
       ASSERT_GE(rig.script->enqueued.size(), 1u);
       EXPECT_EQ(headers.at(rig.script->enqueued[0].header), 3u);
       EXPECT_EQ(rig.script->enqueued[0].start_nonce, 0u);
       EXPECT_EQ(rig.script->enqueued[0].count, 256u);
       EXPECT_EQ(rig.script->enqueued[0].target, job.share_target);
     }},
    {"AOneByteExtranonce2RunsOutAndWaitsForANewerJob", 100,
     [](WorkerRig& rig) {
       auto worker = rig.make(3, 4);
       // No collect is marked stale here: the turn has to end by itself when the values run out.
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a", 1);
       // With one byte the values stop at 255, so stride 4 from 3 gives 3, 7, ... 255, which is
       // (255 - 3) / 4 + 1 = 64 values.
       rig.state->board().publish_job(job);
       ASSERT_TRUE(worker->step());
       const auto headers = rig.headers_of(job, 256);
       // Launch sizes change as the batch adapts, so the check adds up the counts under each
       // header instead of expecting a fixed list. The sum is 64 bits wide because a fully
       // searched value reaches 2^32.
       std::map<std::uint64_t, std::uint64_t> covered;  // value -> nonces
       for (const auto& launch : rig.script->enqueued) {
         covered[headers.at(launch.header)] += launch.count;
       }
       ASSERT_EQ(covered.size(), 64u);
       // Each value must belong to this worker's stride and add up to exactly 2^32 nonces. A last
       // launch that ran past the top would give more, and a value left early would give less.
       for (const auto& [value, nonces] : covered) {
         EXPECT_EQ(value % 4, 3u);
         EXPECT_EQ(nonces, NONCES) << value;
       }
       EXPECT_TRUE(rig.has_line(
           "err: [gpu] Scripted: card: searched all 1-byte extranonce2 values of this job - idle "
           "until the next one"));
       // The next turn waits for a newer job: a new one starts at the first value again.
       auto fresh = kyv_job("b", 1);
       // The new time is what makes this a fresh search. A job that differs in its id or share
       // target alone keeps the old position, as a later scenario shows, and this search is
       // already used up.
       fresh.ntime += 1;
       rig.state->board().publish_job(fresh);
       rig.stale_after(rig.script->collect_calls, fresh);
       // The launch log keeps growing across turns, so its size before the turn is the index of
       // the turn's first launch.
       const std::size_t before = rig.script->enqueued.size();
       ASSERT_TRUE(worker->step());
       EXPECT_EQ(rig.headers_of(fresh, 8).at(rig.script->enqueued[before].header), 3u);
     }},
    {"TheLastLaunchOfAValueIsCutShortAtTheTopOfTheNonceRange", 100,
     [](WorkerRig& rig) {
       const auto job = kyv_job("a");
       // Resume where a cap of 500 left off.
       auto worker = rig.make(0, 1, 0,
                              gpu_worker::detail::ResumePoint{
                                  job, 5, static_cast<std::uint32_t>(NONCES - 796), 1U << 20, 500});
       // The resume point holds the job, value 5, the next nonce, a batch of 2^20 and a cap of
       // 500. The cap wins over the batch, so launches start out at 500 nonces.
       ASSERT_TRUE(worker->start());
       rig.state->board().publish_job(job);
       // Marking collect 1 instead of collect 0 leaves room for the third launch: two are queued
       // at the start, and the top-up after the first collect adds the one that moves on to value
       // 6.
       rig.stale_after(1, job);
       ASSERT_TRUE(worker->step());
       const auto headers = rig.headers_of(job, 8);
       const auto& e = rig.script->enqueued;
       ASSERT_GE(e.size(), 3u);
       EXPECT_EQ(e[0].count, 500u);
       // The search resumes at 2^32 - 796 and the first launch takes 500, so 296 nonces are left
       // for the second. Without the cut its 500 would wrap around to nonce 0 under the same
       // header and search 204 nonces twice.
       EXPECT_EQ(e[1].start_nonce, NONCES - 296);
       EXPECT_EQ(e[1].count, 296u);
       EXPECT_EQ(headers.at(e[1].header), 5u);
       EXPECT_EQ(e[2].start_nonce, 0u);
       EXPECT_EQ(headers.at(e[2].header), 6u);
     }},
    {"ANewTargetKeepsThePositionAndANewTimeRestartsIt", 100,
     [](WorkerRig& rig) {
       auto worker = rig.make(2, 3);
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       rig.stale_after(0, job);
       ASSERT_TRUE(worker->step());
       // Where the next launch of this job would start, read after the turn is over and its
       // launches are settled.
       const std::uint32_t resume = worker->progress().next_nonce;
       // A position of 0 would make the next check worthless, since a search that kept its place
       // and one that restarted would look the same.
       ASSERT_GT(resume, 0u);

       auto harder = kyv_job("b");
       // The share target is not part of the header, so the nonces already searched need not be
       // hashed again for a new one. The id changes from a to b here too, which shows that the id
       // alone doesn't restart the search either.
       harder.share_target = consensus::target_for_difficulty(2.0);
       rig.state->board().publish_job(harder);
       std::size_t before = rig.script->enqueued.size();
       rig.stale_after(rig.script->collect_calls, harder);
       ASSERT_TRUE(worker->step());
       EXPECT_EQ(rig.script->enqueued[before].start_nonce, resume);
       EXPECT_EQ(rig.script->enqueued[before].target, harder.share_target);

       auto later = kyv_job("c");
       // The time is part of the header, so each nonce now gives a different hash and the search
       // has to begin again at nonce 0 of the worker's first value, 2.
       later.ntime += 30;
       rig.state->board().publish_job(later);
       before = rig.script->enqueued.size();
       rig.stale_after(rig.script->collect_calls, later);
       ASSERT_TRUE(worker->step());
       EXPECT_EQ(rig.script->enqueued[before].start_nonce, 0u);
       EXPECT_EQ(rig.headers_of(later, 4).at(rig.script->enqueued[before].header), 2u);
     }},
    {"BatchesGrowToTheCapAndShrinkWhenSlow", 100,
     [](WorkerRig& rig) {
       // A granule of 300 is no power of two, so it divides neither the starting batch of 256 nor
       // the cap of 2^24. The rounding therefore shows at both ends.
       rig.script->granule = 300;
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       rig.stale_after(30, job);
       ASSERT_TRUE(worker->step());
       // A reference to the live log, so it also sees the launches that later turns add.
       const auto& e = rig.script->enqueued;
       EXPECT_EQ(e[0].count, 300u);  // 256 raised to one granule
       for (const auto& launch : e) {
         EXPECT_EQ(launch.count % 300, 0u);
         EXPECT_LE(launch.count, 1u << 24);
       }
       // 2^24 is 16,777,216, and 16 of that is left over after whole granules, so the largest
       // batch is 16,777,200. Rounding up instead would break the cap.
       EXPECT_EQ(worker->progress().batch, (1u << 24) - (1u << 24) % 300);
       // A slow card halves it: 0.1 us a nonce makes a full batch take about 1.7 s.
       rig.script->per_nonce = 100ns;
       rig.stale_after(rig.script->collect_calls + 1, job);
       ASSERT_TRUE(worker->step());
       // Half of 16,777,200 is 8,388,600, which is 27,962 whole granules, so the remainder taken
       // off here is 0.
       EXPECT_EQ(worker->progress().batch, 8'388'600u - 8'388'600u % 300);
     }},
    {"FailuresPauseMoveBackAndTheFifthReopens", 100,
     [](WorkerRig& rig) {
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       // The first two launches succeed, then every collect fails five times in a row.
       rig.script->collect_with = [](std::size_t n, const testing_support::LaunchRecord&)
           -> std::expected<backend::Collected, std::string> {
         // The range covers collects 2 to 6, exactly the five failures it takes to lose the card.
         // From collect 7 on the device answers again, so the reopened card can work.
         if (n >= 2 && n < 7) {
           return std::unexpected("synchronize: device lost");
         }
         return backend::Collected{};
       };
       // The turn returns true although the card was lost, because the reopening succeeded and the
       // worker can go on. The loss itself ends the turn, so no collect has to be marked stale.
       ASSERT_TRUE(worker->step());  // ends with the device gone and reopened
       const auto errors = rig.lines("err: ");
       EXPECT_EQ(count_starting(errors, "err: [gpu] Scripted: card: scan error: synchronize: "),
                 5u);
       EXPECT_TRUE(rig.has_line(
           "err: [gpu] Scripted: card: 5 launches in a row failed - treating the device as "
           "gone"));
       EXPECT_TRUE(
           rig.has_line("err: [gpu] CUDA #0: Card stopped answering - reopening in 5 s (1/5)"));
       EXPECT_TRUE(rig.has_line("out: [gpu] reopened: Scripted: card"));
       const std::vector<testing_support::Duration> pauses(rig.clock.sleeps.begin(),
                                                           rig.clock.sleeps.end());
       // The first four failures wait 1 s each before the next try. The fifth brings no such
       // pause: it leads to the 5 s wait before the card is opened again.
       EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 1s), 4);
       EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 5s), 1);
       // One open comes from start() and one from the recovery. The count of open backends has to
       // be back at 1, as two open at once would mean that the lost card still holds its
       // resources.
       EXPECT_EQ(rig.script->opens, 2u);
       EXPECT_EQ(rig.script->open_backends, 1u);  // the old card was released
       // Each failure moved back to the oldest lost launch: the third launch's range.
       const auto& e = rig.script->enqueued;
       // Launches 0 and 1 were collected, so launch 2 is the oldest one whose nonces are not
       // searched yet. A newer launch was queued behind it, and going on from that one would leave
       // a gap in the range.
       const std::uint32_t lost = e[2].start_nonce;
       EXPECT_EQ(worker->progress().next_nonce, lost);
       // The reopened card is prepared again and mines from there.
       rig.stale_after(rig.script->collect_calls, job);
       const std::size_t before = e.size();
       ASSERT_TRUE(worker->step());
       EXPECT_EQ(rig.script->enqueued[before].start_nonce, lost);
       EXPECT_EQ(count_starting(rig.lines("out: "),
                                "out: [gpu] Scripted: card: hashing - its "
                                "first launch"),
                 2u);
       // The window is loaded a second time because a kernel prepared on the old backend is gone
       // with it. The line about the first launch appears twice for the same reason: it belongs to
       // an opened card, not to the job.
       EXPECT_EQ(rig.script->prepared, (std::vector<std::uint32_t>{16, 16}));
     }},
    {"ACardLostAtTheImmediateTopUpStillDeliversTheCollectedLaunch", 100,
     [](WorkerRig& rig) {
       // Set to 1 so that the 0 expected at the end shows this worker signing off and is not just
       // the starting value.
       rig.state->gpus().set_workers_alive(1);
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       // Nonces for which the fake reference hash meets the share target. Any other nonce the
       // device reports is treated as a false hit.
       rig.share_nonces = {17};
       // Both first launches queue; then every enqueue fails, so the top-up right after the
       // first collect loses the card.
       rig.script->enqueue_fault = [](std::size_t n) -> std::optional<std::string> {
         if (n >= 2) {
           return "htod header: device lost";
         }
         return std::nullopt;
       };
       rig.script->collect_with = [](std::size_t, const testing_support::LaunchRecord&)
           -> std::expected<backend::Collected, std::string> {
         // The first member lists the nonces and the last is the kernel's own hit count. The two
         // can differ, as the scenario with an overflowing buffer uses.
         return backend::Collected{{17}, std::nullopt, 1};
       };
       rig.script->open_fault = [](std::size_t n) -> std::optional<std::string> {
         // Open 0 is the one made by start() and must work. Each later one fails, so the recovery
         // has no card to go on with and step() returns false.
         if (n >= 1) {
           return "no card";
         }
         return std::nullopt;
       };
       EXPECT_FALSE(worker->step());
       const auto shares = rig.shares();
       ASSERT_EQ(shares.size(), 1u);
       EXPECT_EQ(shares[0].nonce, 17u);
       // 256 is the first launch alone. The second was queued but not collected before the card
       // went, so its nonces must not be counted as hashed.
       EXPECT_EQ(rig.state->counters().snapshot().hashes_gpu, 256u);
       EXPECT_TRUE(rig.has_line(
           "err: [gpu] CUDA #0: Card could not be reopened: no card - this worker stops"));
       EXPECT_EQ(rig.state->gpus().gpu_workers_alive(), 0u);
     }},
    {"AnOverflowingHitBufferCapsTheBatchUntilQuiet", 100,
     [](WorkerRig& rig) {
       auto worker = rig.make(0, 1, 0, gpu_worker::detail::ResumePoint{.batch = 1000});
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       rig.script->per_nonce = 1ms;  // keeps the batch where it is: a launch takes a second
       rig.script->collect_with = [](std::size_t n, const testing_support::LaunchRecord&)
           -> std::expected<backend::Collected, std::string> {
         // Collects 0 and 1 report more hits than the 64 that fit, and the rest report 3, which
         // counts as quiet. The nonce lists stay empty because the counts alone drive the cap.
         return backend::Collected{{}, std::nullopt, n == 0 ? 100u : n == 1 ? 200u : 3u};
       };
       rig.stale_after(140, job);
       ASSERT_TRUE(worker->step());
       EXPECT_TRUE(rig.has_line(
           "err: [gpu] kernel reported 100 hits but only 64 fit in the buffer - 36 nonce(s) "
           "dropped. Halving the batch to 500 nonces per launch. This means the share difficulty "
           "is far below what this device needs."));
       // The second overflow, 200 hits at collect 1, halves the cap again but must not print a
       // second line.
       EXPECT_EQ(count_starting(rig.lines("err: "), "err: [gpu] kernel reported"), 1u);
       const auto& e = rig.script->enqueued;
       // The launch after a collect is queued before that collect's count is looked at.
       EXPECT_EQ(e[2].count, 1000u);
       // With two launches in flight, collect n is followed by launch n + 2. Launch 2 still goes
       // out at 1000, launch 3 sees the halving from collect 0, and launch 4 the one from collect
       // 1.
       EXPECT_EQ(e[3].count, 500u);
       EXPECT_EQ(e[4].count, 250u);
       // 64 quiet launches (collects 2 to 65) double the cap, 64 more double it again.
       EXPECT_EQ(e[67].count, 250u);
       // Collect 65 is the 64th quiet one, but launch 67 is queued before its count is looked at,
       // so launch 68 is the first with the doubled cap. The same shift puts the next step, after
       // collect 129, at launch 132.
       EXPECT_EQ(e[68].count, 500u);
       EXPECT_EQ(e[131].count, 500u);
       EXPECT_EQ(e[132].count, 1000u);
       // The run ends near collect 140, well before another 64 quiet launches could double the cap
       // a third time.
       EXPECT_EQ(worker->progress().batch_cap, 1000u);
     }},
    {"ReportedNoncesAreCheckedOnceAndOnlyInsideTheirRange", 100,
     [](WorkerRig& rig) {
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       rig.share_nonces = {3, 5};
       rig.script->collect_with = [](std::size_t n, const testing_support::LaunchRecord& l)
           -> std::expected<backend::Collected, std::string> {
         if (n == 0) {
           // One report holds a duplicate (5 twice), nonces out of order, one just past the end of
           // the launch, and a 9 that the fake hash doesn't accept. The launch covers start_nonce
           // up to, but not including, start_nonce + count, so the sum of the two is the first
           // nonce outside.
           return backend::Collected{{5, 3, 5, l.start_nonce + l.count, 9}, std::nullopt, 5};
         }
         return backend::Collected{};
       };
       rig.stale_after(0, job);
       ASSERT_TRUE(worker->step());
       // The reference hash runs once for each distinct nonce in range, in ascending order. Nonce
       // 256 isn't here: the range check comes before hashing, so a nonce from outside costs no
       // CPU hash.
       EXPECT_EQ(rig.hashed, (std::vector<std::uint32_t>{3, 5, 9}));
       const auto shares = rig.shares();
       ASSERT_EQ(shares.size(), 2u);
       EXPECT_EQ(shares[0].nonce, 3u);
       EXPECT_EQ(shares[1].nonce, 5u);
       // The share must carry the extranonce2 value its launch was built with, here value 0 in 4
       // bytes. With another value the same nonce would belong to a different header.
       EXPECT_EQ(shares[0].extranonce2, shared::extranonce2_bytes(0, 4));
       EXPECT_EQ(shares[0].job_id, "a");
       // The launch starts at 0 with 256 nonces, so the nonce outside is 256, printed in hex as
       // 00000100.
       EXPECT_TRUE(rig.has_line(
           "err: [gpu] WARNING: the kernel reported nonce 00000100 outside its range - ignored"));
       EXPECT_TRUE(
           rig.has_line("err: [gpu] WARNING: false hit from the kernel, nonce=00000009 - ignored"));
       EXPECT_EQ(rig.state->counters().snapshot().blocks_found,
                 2u);  // the fake hashes meet the block target
     }},
    {"TheIntensityPauseIsCutShortByANewJob", 50,
     [](WorkerRig& rig) {
       auto worker = rig.make(0, 1, 0, gpu_worker::detail::ResumePoint{.batch = 400});
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       rig.script->per_nonce = 1ms;  // 0.4 s a launch
       // The first pause runs whole; a new job arrives 20 ms into the second.
       int slices = 0;
       rig.clock.on_sleep = [&] {
         // At 50 % the pause is as long as the launch: 0.4 s in slices of 5 ms is 80 slices. The
         // publish falls on slice 84, which is 4 slices or 20 ms into the second pause.
         if (++slices == 80 + 4) {
           // Publishing the very same job is enough to end the pause: what counts is that
           // something was published, not that its contents differ.
           rig.state->board().publish_job(job);
         }
       };
       ASSERT_TRUE(worker->step());
       EXPECT_EQ(rig.script->max_in_flight, 1u);  // one launch queued below 100 %
       EXPECT_EQ(rig.script->collect_calls, 2u);
       // No slice follows the one in which the job arrived. A pause slept in one piece would show
       // up as a single long sleep and hold the new job back until its end.
       ASSERT_EQ(rig.clock.sleeps.size(), 84u);
       for (const auto slice : rig.clock.sleeps) {
         EXPECT_EQ(slice, 5ms);
       }
     }},
    {"FullIntensityKeepsTwoLaunchesQueuedWithoutPausing", 100,
     [](WorkerRig& rig) {
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       rig.stale_after(5, job);
       ASSERT_TRUE(worker->step());
       // The second launch keeps the card busy while the host handles the results of the first,
       // which is why full intensity needs no sleep at all.
       EXPECT_EQ(rig.script->max_in_flight, 2u);
       EXPECT_TRUE(rig.clock.sleeps.empty());
       // No CPU thread hashes in this rig, so a difference between the two figures would mean that
       // a GPU launch was counted twice or left out.
       EXPECT_EQ(rig.state->counters().snapshot().hashes_total,
                 rig.state->counters().snapshot().hashes_gpu);
       EXPECT_GT(rig.state->gpus().gpu_last_launch_done_us(0), 0u);
     }},
    {"AFailedPreparationIsNotRetriedAndTheJobIsSkipped", 100,
     [](WorkerRig& rig) {
       rig.script->failing_windows = {16};
       // Selects the longer loading line, the one that warns about the driver compiling the
       // kernel.
       rig.script->compiles_at_load = true;
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       ASSERT_FALSE(worker->capability()->holds(shared::ALGO_KYVHASH));  // not before its self-test
       rig.state->board().publish_job(kyv_job("a"));
       // The turn returns true: a card that can't hash this algorithm stays open and idles, and
       // the worker doesn't stop.
       ASSERT_TRUE(worker->step());
       EXPECT_TRUE(rig.has_line(
           "out: [gpu] Scripted: card: loading the KYVHash kernel, window 16 - the driver "
           "compiles it now, which can take a minute or more"));
       // The same text goes out twice, once as an error line and once as a status, so it is kept
       // in one place.
       const std::string text =
           "Scripted: card: KYVHash with window 16 is NOT usable on this GPU - no room for window "
           "16. It mines no KYVHash there; in --backend auto the CPU does instead. Report it.";
       EXPECT_TRUE(rig.has_line("err: [gpu] " + text));
       EXPECT_TRUE(rig.has_line("status: error " + text));
       EXPECT_TRUE(rig.has_line(
           "err: [miner] Scripted: card has no KYVHash implementation - idle until a job it can "
           "hash"));
       EXPECT_FALSE(worker->capability()->holds(shared::ALGO_KYVHASH));
       rig.state->board().publish_job(kyv_job("b"));
       ASSERT_TRUE(worker->step());
       // Still one attempt after the second job. Without remembering the failure, each new job
       // would load and test the kernel again.
       EXPECT_EQ(rig.script->prepared, (std::vector<std::uint32_t>{16}));
       EXPECT_TRUE(rig.script->enqueued.empty());
     }},
    {"NoCpuReferenceMeansNoKernel", 100,
     [](WorkerRig& rig) {
       rig.cpu_reason = "could not build the tables";
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       rig.state->board().publish_job(kyv_job("a"));
       ASSERT_TRUE(worker->step());
       // The kernel isn't even loaded, because its self-test would have no CPU result to compare
       // with.
       EXPECT_TRUE(rig.script->prepared.empty());
       EXPECT_TRUE(rig.has_line(
           "err: [gpu] Scripted: card: KYVHash with window 16 is NOT usable on this GPU - no CPU "
           "reference to check it against: could not build the tables. It mines no KYVHash "
           "there; in --backend auto the CPU does instead. Report it."));
     }},
    {"ATuningSwitchEndsTheRunAndIsLoadedAtTheNextJobStart", 100,
     [](WorkerRig& rig) {
       rig.script->memory = backend::Memory{10'468'642'816, 12ULL << 30};
       rig.script->multiprocessors = 80;
       rig.script->per_nonce = 1ms;  // a launch of 256 nonces takes 0.256 s
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       const auto job = kyv_job("a");
       rig.state->board().publish_job(job);
       // The pending switch ends this turn, so no collect is marked stale. A window can't be
       // exchanged while its launches are in flight.
       ASSERT_TRUE(worker->step());  // 90 s warm-up and 60 s at 16, then the switch is pending
       EXPECT_TRUE(worker->tune().decided());
       // Codes from 100 up stand for the signed windows: 122 is the one the log lines call s22.
       EXPECT_EQ(worker->tune().pending_switch(), gpu_worker::Window{122});
       const double seconds = static_cast<double>(rig.script->collect_calls) * 0.256;
       EXPECT_GE(seconds, 150.0);
       // The measuring phases end on whole launches and not on exact seconds. The 1 s of slack is
       // a little under four launches of 0.256 s.
       EXPECT_LT(seconds, 151.0);
       rig.stale_after(rig.script->collect_calls, job);
       ASSERT_TRUE(worker->step());
       // 16 was loaded in the first turn, and 122 is added at the start of the second, before its
       // launches.
       EXPECT_EQ(rig.script->prepared, (std::vector<std::uint32_t>{16, 122}));
       EXPECT_FALSE(worker->tune().pending_switch());
       EXPECT_TRUE(rig.has_line(
           "out: [gpu] Scripted: card: KYVHash window s22 ready, self-test passed (2.0 s)"));
       // The card stays offered across a switch.
       EXPECT_TRUE(worker->capability()->holds(shared::ALGO_KYVHASH));
     }},
    {"SixLossesWithoutACollectedLaunchGiveUp", 100,
     [](WorkerRig& rig) {
       auto worker = rig.make();
       ASSERT_TRUE(worker->start());
       rig.state->board().publish_job(kyv_job("a"));
       // Ignores the index, so each launch fails, after a reopening too, and no launch is
       // collected in the whole scenario.
       rig.script->enqueue_fault = [](std::size_t) -> std::optional<std::string> {
         return "launch: device lost";
       };
       int turns = 0;
       while (worker->step()) {
         // The bound turns a worker that won't give up into a failed test instead of an endless
         // loop.
         ASSERT_LT(++turns, 20);
       }
       // Five turns end with a successful reopening and return true. The sixth loss goes over the
       // limit, so that step() returns false and isn't counted.
       EXPECT_EQ(turns, 5);
       EXPECT_TRUE(
           rig.has_line("err: [gpu] CUDA #0: Card stopped answering - reopening in 5 s (5/5)"));
       EXPECT_TRUE(rig.has_line(
           "err: [gpu] CUDA #0: Card has failed 6 times after reopening - giving up on it. The "
           "card or its driver needs attention."));
       EXPECT_TRUE(worker->stopped());
       EXPECT_EQ(rig.state->gpus().capable_gpus(shared::ALGO_KYVHASH), 0u);
       EXPECT_EQ(rig.script->open_backends, 0u);
     }},
};

class WorkerCases : public ::testing::TestWithParam<Case> {};

// Each case gets its own config and rig, so logs, clock and launch counters start from nothing. An
// ASSERT inside a scenario leaves just its lambda, which is enough because nothing follows the
// call here.
TEST_P(WorkerCases, Run) {
  shared::SharedConfig config;
  config.intensity = GetParam().intensity;
  WorkerRig rig(config);
  GetParam().scenario(rig);
}

INSTANTIATE_TEST_SUITE_P(GpuWorker, WorkerCases, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A card getting ready races the CPU tables: it opens after they are verified, or before, and
// then waits for them. Either way it is announced as getting ready (never as an error, never as
// mining) until its kernel passed the self-test, the stand-by CPU threads mine meanwhile, and it
// counts as ready from the end of its preparation on the record's clock.
TEST(GpuWorker, ACardGettingReadyIsAnnouncedAsSuchAndLeavesTheCpuMining) {
  const std::string until_ready = "status: mining KYVHash: mining on CPU until the GPU is ready";
  const std::string to_start = "status: preparing KYVHash: waiting for the GPU to start";
  const std::string loading =
      "status: preparing KYVHash: waiting for the GPU - its kernel is still loading";
  const std::string on_gpu = "status: mining KYVHash: mining on GPU";
  const std::string unusable =
      "status: error Scripted: card: KYVHash with window 16 is NOT usable on this GPU - no room "
      "for window 16. It mines no KYVHash there; in --backend auto the CPU does instead. Report "
      "it.";
  // The fields are two independent conditions and the outcome. The expected statuses are compared
  // as a whole list, so an extra or repeated announcement fails as well.
  struct PrepCase {
    const char* name;
    bool tables_first;    // verified before the card opens; else 40 s after
    std::size_t standby;  // stand-by CPU threads
    bool fails;           // the preparation (60 s) fails
    std::vector<std::string> statuses;
  };
  const PrepCase cases[] = {
      {"tables first, stand-by threads", true, 4, false, {until_ready, until_ready, on_gpu}},
      {"tables after, stand-by threads", false, 4, false, {until_ready, until_ready, on_gpu}},
      {"tables first, no CPU threads", true, 0, false, {to_start, loading, on_gpu}},
      {"tables after, no CPU threads", false, 0, false, {to_start, loading, on_gpu}},
      {"tables after, stand-by threads, failing",
       false,
       4,
       true,
       {until_ready, until_ready, unusable,
        "status: mining KYVHash: mining on CPU - the GPU is not ready for it, or failed its "
        "self-test"}},
      {"tables first, no CPU threads, failing",
       true,
       0,
       true,
       {to_start, loading, unusable,
        "status: error KYVHash: NOT mining - no GPU mines it and no CPU threads are running. Use "
        "--backend auto, or add --threads N"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared between the config's callback, which reads it, and the wait hook below, which sets
    // it. The callback holds its own reference, so the flag lives as long as any copy of the
    // config does.
    auto verified = std::make_shared<std::atomic<bool>>(c.tables_first);
    shared::SharedConfig config;
    config.standby_threads = c.standby;
    config.cpu_reference_ready = [verified](shared::Algo a) {
      return a == shared::ALGO_KYVHASH && verified->load();
    };
    // The record has to use the rig's clock here, because the hooks move that clock by hand and
    // the time of readiness is checked to the microsecond.
    WorkerRig rig(config, false, /*rig_clock=*/true);
    // While the card is not mining yet: no GPU mines, the stand-by threads do, and the last
    // announcement is the one of a card getting ready.
    std::vector<std::string> seen;
    // Called from inside the worker's own waits, since the state before readiness can't be seen
    // once step() has returned. The trace names the wait it was called from.
    const auto not_mining_yet = [&](const char* when) {
      SCOPED_TRACE(when);
      const bool gpu = rig.state->gpus().gpu_mines(shared::ALGO_KYVHASH);
      EXPECT_FALSE(gpu);
      EXPECT_EQ(rig.state->cpu().cpu_mines(shared::ALGO_KYVHASH, gpu), c.standby > 0);
      EXPECT_EQ(rig.state->gpus().gpus_preparing(), 1u);
      const auto statuses = rig.lines("status: ");
      ASSERT_FALSE(statuses.empty());
      // The second expected status is the one in force during both waits. With stand-by threads it
      // has the same text as the first; without them it has moved on from waiting for the start to
      // loading.
      EXPECT_EQ(statuses.back(), c.statuses[1]);
    };
    // The check must run before the flag is set, while the tables are really not verified. The 40
    // s go on the clock first, so they count towards the time of readiness.
    rig.on_cpu_wait = [&] {
      if (!verified->load()) {
        not_mining_yet("waiting for the tables");
        rig.clock.now += 40s;
        verified->store(true);
      }
    };
    if (c.fails) {
      rig.script->failing_windows = {16};
    }
    rig.script->while_preparing = [&] {
      not_mining_yet("loading the kernel");
      rig.clock.now += 60s;
    };
    const auto job = kyv_job("a");
    // Published before the worker exists, so the job is already waiting during the whole
    // preparation and must not be lost by it.
    rig.state->board().publish_job(job);
    rig.stale_after(0, job);
    auto worker = rig.make();
    ASSERT_TRUE(worker->start());
    EXPECT_FALSE(worker->capability()->holds(shared::ALGO_KYVHASH));
    ASSERT_TRUE(worker->step());

    EXPECT_EQ(rig.lines("status: "), c.statuses);
    // Holds after a failure too: a card that failed its preparation is no longer getting ready, or
    // the CPU status would go on promising the GPU.
    EXPECT_EQ(rig.state->gpus().gpus_preparing(), 0u);
    EXPECT_EQ(rig.script->prepared, (std::vector<std::uint32_t>{16}));
    EXPECT_EQ(rig.state->gpus().gpu_mines(shared::ALGO_KYVHASH), !c.fails);
    EXPECT_EQ(rig.script->enqueued.empty(), c.fails);  // the job held is mined once ready
    if (!c.fails) {
      // 60 s for the preparation alone, or 40 s for the tables plus 60 s, which makes 100 s. The
      // moment the card was opened would be too early in both cases.
      const std::uint64_t ready_s = c.tables_first ? 60 : 100;
      EXPECT_EQ(rig.state->gpus().gpu_ready_at_us(0), ready_s * 1'000'000);
    }
  }
}

TEST(GpuWorker, AReopenedCardIsGettingReadyUntilItsNextSelfTest) {
  shared::SharedConfig config;
  config.standby_threads = 4;
  WorkerRig rig(config);
  auto worker = rig.make();
  ASSERT_TRUE(worker->start());
  const auto job = kyv_job("a");
  rig.state->board().publish_job(job);
  rig.stale_after(0, job);
  ASSERT_TRUE(worker->step());
  ASSERT_TRUE(rig.state->gpus().gpu_mines(shared::ALGO_KYVHASH));

  // Five failed launches lose the card; it is reopened and prepared again.
  rig.script->enqueue_fault = [](std::size_t n) -> std::optional<std::string> {
    // Enqueues 2 to 6 fail, five in a row, and from 7 on they work again, so the reopened card can
    // mine in the last turn.
    if (n >= 2 && n < 7) {
      return "launch: device lost";
    }
    return std::nullopt;
  };
  ASSERT_TRUE(worker->step());
  ASSERT_EQ(rig.script->opens, 2u);
  // The self-test passed on the old backend doesn't carry over: until the new one has passed its
  // own, the stand-by CPU threads have to mine.
  EXPECT_FALSE(rig.state->gpus().gpu_mines(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.state->gpus().gpus_preparing(), 1u);
  EXPECT_EQ(rig.lines("status: ").back(),
            "status: mining KYVHash: mining on CPU until the GPU is ready");

  // Shows that the hook really ran. Without it, a worker that skipped the second preparation would
  // skip the check inside as well.
  bool checked = false;
  rig.script->while_preparing = [&] {
    checked = true;
    EXPECT_FALSE(rig.state->gpus().gpu_mines(shared::ALGO_KYVHASH));
  };
  rig.stale_after(rig.script->collect_calls, job);
  ASSERT_TRUE(worker->step());
  EXPECT_TRUE(checked);
  EXPECT_EQ(rig.script->prepared, (std::vector<std::uint32_t>{16, 16}));
  EXPECT_EQ(rig.state->gpus().gpus_preparing(), 0u);
  EXPECT_TRUE(rig.state->gpus().gpu_mines(shared::ALGO_KYVHASH));
  EXPECT_EQ(rig.lines("status: ").back(), "status: mining KYVHash: mining on GPU");
}

TEST(GpuWorker, AnOpenFailureSettlesAndStops) {
  WorkerRig rig;
  rig.state->gpus().set_workers_alive(1);
  rig.script->open_fault = [](std::size_t) -> std::optional<std::string> {
    return "CUDA context: out of memory";
  };
  auto worker = rig.make();
  EXPECT_FALSE(worker->start());
  // Called even though start() failed: the checks below look at the state after both calls, when
  // the card counts as settled and the worker as gone.
  worker->stop();
  EXPECT_TRUE(rig.has_line("err: [gpu] could not open CUDA #0: Card: CUDA context: out of memory"));
  EXPECT_EQ(rig.state->gpus().gpus_settled(), 1u);
  EXPECT_EQ(rig.state->gpus().gpu_workers_alive(), 0u);
}

TEST(GpuWorker, LinesBecomeLogEventsInJsonMode) {
  WorkerRig rig({}, true);
  auto worker = rig.make();
  ASSERT_TRUE(worker->start());
  const auto job = kyv_job("a");
  rig.state->board().publish_job(job);
  rig.stale_after(0, job);
  ASSERT_TRUE(worker->step());
  std::vector<std::string> logs;
  // The stream also carries other kinds of events, which are skipped. The messages left must match
  // exactly and in order.
  for (const auto& e : rig.out->events()) {
    if (const auto* log = std::get_if<ipc::Event::Log>(&e.value)) {
      logs.push_back(log->message);
    }
  }
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "[gpu] started: Scripted: card",
                      "[gpu] Scripted: card: loading the KYVHash kernel, window 16",
                      "[gpu] Scripted: card: KYVHash kernel ready - window 16, self-test passed "
                      "(2.0 s)",
                      "[gpu] Scripted: card: hashing - its first launch, 256 nonces, took 0 ms"}));
  // In this mode an event replaces the text line, so the same message must not appear in both
  // forms.
  EXPECT_TRUE(rig.lines("out: ").empty());
}

}  // namespace
