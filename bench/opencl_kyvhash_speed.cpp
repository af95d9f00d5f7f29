// An OpenCL card's KYVHash preparation at window 16 and the host's share of a launch, on the
// first OpenCL GPU the miner finds (PoCL's CPU device here, through the tests' forwarding
// libOpenCL.so.1 on LD_LIBRARY_PATH, which reports it as a GPU).
//
// Prints the whole prepare_kyvhash(16) once (warm when POCL_CACHE_DIR holds the kernel), then
// benchmarks its parts: the host table build, the table upload and the self-test on the prepared
// card; and one launch's host work, the wall time of enqueue plus collect less the device time.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "backend/kyv.hpp"
#include "backend/opencl/opencl.hpp"
#include "kyvhash/lib.hpp"

namespace {

using backend::opencl::OpenClBackend;
using Clock = std::chrono::steady_clock;

OpenClBackend& card() {
  static OpenClBackend* const prepared = [] {
    auto opened = OpenClBackend::open(0, 0);
    if (!opened) {
      std::fprintf(stderr, "no OpenCL card: %s\n", opened.error().c_str());
      std::exit(1);
    }
    (void)kyvhash::initialize();  // the self-test's CPU reference, outside the measured time
    auto took = (*opened)->prepare_kyvhash(backend::WindowCode{16});
    if (!took) {
      std::fprintf(stderr, "prepare_kyvhash(16): %s\n", took.error().c_str());
      std::exit(1);
    }
    std::printf("prepare_kyvhash(16): %.2f s\n", std::chrono::duration<double>(*took).count());
    return opened->release();
  }();
  return *prepared;
}

void BM_HostTables16(benchmark::State& state) {
  for (auto _ : state) {
    auto tables = backend::kyv::host_tables(16);
    if (!tables)
      state.SkipWithError(tables.error().c_str());
    benchmark::DoNotOptimize(tables);
  }
}
BENCHMARK(BM_HostTables16)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TableUpload16(benchmark::State& state) {
  OpenClBackend& cl = card();
  const auto tables = backend::kyv::host_tables(16);
  const std::size_t bytes = (*tables)->size() * 8;
  // The prepared program's table buffer, written again with the same words.
  const std::span<const std::uint8_t> words(
      reinterpret_cast<const std::uint8_t*>((*tables)->data()), bytes);
  for (auto _ : state) {
    auto written = cl.write_blocking(cl.kyv_program()->tables.get(), words, "tables");
    if (!written)
      state.SkipWithError(written.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TableUpload16)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SelfTest(benchmark::State& state) {
  OpenClBackend& cl = card();
  for (auto _ : state) {
    auto passed = backend::kyv::self_test(cl, cl);
    if (!passed)
      state.SkipWithError(passed.error().c_str());
  }
}
BENCHMARK(BM_SelfTest)->Unit(benchmark::kMillisecond)->Iterations(3);

// enqueue + collect of one nonce, less the kernel's device time: the host's work per launch.
void BM_LaunchHostWork(benchmark::State& state) {
  OpenClBackend& cl = card();
  std::array<std::uint8_t, 76> header{};
  std::array<std::uint8_t, 32> target{};
  target.fill(0xFF);
  std::uint32_t nonce = 0;
  double host_seconds = 0;
  for (auto _ : state) {
    header[0] = static_cast<std::uint8_t>(nonce);  // a new header each time: the upload counts
    const backend::Launch launch{std::span<const std::uint8_t, 76>(header),
                                 std::span<const std::uint8_t, 32>(target), nonce++, 1,
                                 shared::ALGO_KYVHASH};
    const auto start = Clock::now();
    if (auto queued = cl.enqueue(launch); !queued) {
      state.SkipWithError(queued.error().c_str());
      break;
    }
    auto got = cl.collect();
    const auto wall = Clock::now() - start;
    if (!got || !got->device_time) {
      state.SkipWithError("no device time");
      break;
    }
    host_seconds += std::chrono::duration<double>(wall - *got->device_time).count();
  }
  state.counters["host_us"] =
      benchmark::Counter(host_seconds * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LaunchHostWork)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
