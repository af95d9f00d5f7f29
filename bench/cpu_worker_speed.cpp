// The CPU worker's hash rate next to the library's own: the same number of threads first hash
// headers with kyvhash::raw_hash in a tight loop, then run the miner's CPU workers on one job
// (intensity 100), then hash in a loop again. The worker's rate divided by the mean of the two
// library rates shows what the worker loop costs.
//
//   cpu_worker_speed [--mode fast|compact] [--seconds S] [--threads N] [--rounds R]

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "kyvhash/lib.hpp"
#include "platform/process.hpp"
#include "shared/counters.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"
#include "shared/shared.hpp"
#include "worker/cpu_worker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double library_rate(unsigned threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> hashes{0};
  std::atomic<unsigned> running{threads};
  for (unsigned t = 0; t < threads; ++t) {
    std::thread([&, t] {
      std::array<std::uint8_t, 80> header{};
      header[0] = static_cast<std::uint8_t>(t);
      std::uint64_t local = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        header[76] = static_cast<std::uint8_t>(local);
        header[77] = static_cast<std::uint8_t>(local >> 8);
        const auto digest = kyvhash::raw_hash(header);
        header[1] ^= digest[0];
        ++local;
        hashes.fetch_add(1, std::memory_order_relaxed);
      }
      running.fetch_sub(1);
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let every thread start
  const std::uint64_t h0 = hashes.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t h1 = hashes.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  while (running.load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<double>(h1 - h0) / elapsed;
}

class Silent final : public shared::Output {
 public:
  void line(std::string_view) override {}
  void error(std::string_view text) override {
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
  }
  void event(const ipc::Event&) override {}
  bool json() const override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "fast";
  double seconds = 5.0;
  unsigned threads = 0;
  int rounds = 3;
  CLI::App app{"CPU worker hash rate next to the library's"};
  app.add_option("--mode", mode, "Table mode")->check(CLI::IsMember({"fast", "compact"}));
  app.add_option("--seconds", seconds, "Measuring time of each rate")
      ->check(CLI::Range(0.5, 600.0));
  app.add_option("--threads", threads, "Threads (0: one per logical processor)");
  app.add_option("--rounds", rounds, "Worker measurements")->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);
  platform::prepare_process();
  if (threads == 0) {
    threads = platform::usable_processors();
  }

  kyvhash::configure(mode == "fast");
  if (const auto ready = kyvhash::initialize(); !ready) {
    std::fprintf(stderr, "cpu_worker_speed: %s\n", ready.error().text().c_str());
    return 1;
  }

  auto [sender, receiver] = shared::make_share_queue();
  shared::SharedConfig config{.mining_threads = threads, .intensity = 100};
  auto record =
      std::make_shared<shared::Shared>(std::move(sender), config, std::make_shared<Silent>());
  shared::MinerJob job;
  job.job_id = "bench";
  job.coinb1.assign(60, 0x11);
  job.coinb2.assign(80, 0x22);
  job.extranonce2_size = 4;
  job.nbits = 0x1d00ffff;
  job.share_target = consensus::target_for_difficulty(1e12);  // no shares to speak of
  auto publish = [&](bool kyvhash_job) {
    job.version = kyvhash_job ? 0x20000800 : 0x20000000;  // SHA256d parks the workers
    job.algo = shared::algo_from_version(job.version);
    job.ntime += 1;
    record->board().publish_job(job);
  };
  publish(false);
  for (unsigned j = 0; j < threads; ++j) {
    auto started = platform::start_thread("worker-" + std::to_string(j), [record, j, threads] {
      worker::run_cpu_worker({record->board(), record->gpus(), record->shares(), record->counters(),
                              record->output(), record->plan().intensity},
                             j, threads, false);
    });
    if (!started) {
      std::fprintf(stderr, "cpu_worker_speed: %s\n", started.error().c_str());
      return 1;
    }
  }

  // Alternate library and worker measurements so that a changing machine load hits both alike;
  // each worker rate is set against the mean of the library rates on either side of it.
  double library = library_rate(threads, seconds);
  for (int round = 1; round <= rounds; ++round) {
    publish(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t h0 = record->counters().snapshot().hashes_cpu;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t h1 = record->counters().snapshot().hashes_cpu;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double workers = static_cast<double>(h1 - h0) / elapsed;
    publish(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double next = library_rate(threads, seconds);
    const double mean = (library + next) / 2;
    std::printf(
        "mode %s, %u threads, round %d: library %.1f H/s (%.1f, %.1f), CPU workers %.1f "
        "H/s: %.3f of the library\n",
        mode.c_str(), threads, round, mean, library, next, workers, workers / mean);
    std::fflush(stdout);
    library = next;
  }
  std::fflush(stdout);
  platform::exit_process(0);
}
