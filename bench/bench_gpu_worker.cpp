// Host work per GPU launch: the worker's loop over a scripted card whose launches take no time,
// so what is measured is queuing, collecting, checking the reported nonces with a stand-in
// reference hash and the bookkeeping. The argument is the number of hits each launch reports
// (all of them shares, so each is also recorded and queued for the pool).

#include <benchmark/benchmark.h>

#include <memory>

#include "worker_rig.hpp"

namespace {

void HostWorkPerLaunch(benchmark::State& state) {
  const auto hits = static_cast<std::uint32_t>(state.range(0));
  constexpr std::size_t LAUNCHES = 2000;
  std::uint64_t launches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing_support::WorkerRig rig;
    rig.script->clock = nullptr;
    for (std::uint32_t n = 0; n < hits; ++n) {
      rig.share_nonces.insert(n);
    }
    rig.script->collect_with = [hits](std::size_t, const testing_support::LaunchRecord& l)
        -> std::expected<backend::Collected, std::string> {
      backend::Collected c;
      for (std::uint32_t n = 0; n < hits; ++n) {
        c.nonces.push_back(l.start_nonce + n);
      }
      c.reported = hits;
      c.device_time = std::chrono::microseconds(100);
      return c;
    };
    auto worker = rig.make();
    if (!worker->start()) {
      state.SkipWithError("the scripted card did not open");
      return;
    }
    const auto job = testing_support::kyv_job("bench");
    rig.state->board().publish_job(job);
    rig.stale_after(LAUNCHES - 1, job);
    // Shares leave through the pool session in the miner; here they are drained as they come.
    auto receiver = std::make_shared<shared::ShareReceiver>(std::move(rig.receiver));
    auto after = rig.script->after_collect;
    rig.script->after_collect = [after, receiver](std::size_t i) {
      receiver->drain();
      after(i);
    };
    state.ResumeTiming();
    benchmark::DoNotOptimize(worker->step());
    launches += rig.script->collect_calls;
  }
  state.counters["per_launch"] = benchmark::Counter(
      static_cast<double>(launches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(HostWorkPerLaunch)->Arg(0)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
