// kyvhash_scan at window 16 on the OpenCL runtime (PoCL's CPU device here) next to the
// library's fast mode on the same cores, both as hashes per CPU-second of the whole process.
// The program build time at window 16 is printed first (cold when POCL_CACHE_DIR points at an
// empty folder).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "backend/kernels/kyvhash_source.hpp"
#include "cl_runner.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/lib.hpp"
#include "processors.hpp"
#include "tables.hpp"

namespace {

using kyv::cl_test::Buffer;
using kyv::cl_test::Program;
using kyv::cl_test::Runner;

constexpr std::uint32_t window = 16;
constexpr std::uint32_t batch = 1024;  // nonces a launch

struct Scan {
  Runner runner;
  Program program;
  Buffer tables;
  Buffer header;
  Buffer target;
  Buffer hits;

  Scan()
      : program(build(runner)),
        tables(runner.buffer(*kyvhash::gpu_tables(window))),
        header(runner.buffer(76, std::array<std::uint8_t, 76>{}.data())),
        target(runner.buffer(32, std::array<std::uint64_t, 4>{}.data())),
        hits(runner.buffer(65 * 4, std::array<std::uint32_t, 65>{}.data())) {}

  static Program build(const Runner& runner) {
    const auto start = std::chrono::steady_clock::now();
    Program p = runner.build(std::string(backend::kernels::kyvhash_source()),
                             "-DKYV_WINDOW=" + std::to_string(window));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%s: program build at window %u took %.1f s\n",
                 runner.device_name().c_str(), window, took.count());
    return p;
  }
};

void BM_KernelScanWindow16(benchmark::State& state) {
  static Scan scan;
  std::uint32_t start = 0;
  for (auto _ : state) {
    scan.runner.run(scan.program, "kyvhash_scan", batch,
                    {scan.tables, scan.header, start, batch, scan.target, scan.hits, 64u},
                    static_cast<std::size_t>(state.range(0)));
    start += batch;
  }
  state.counters["hashes"] = benchmark::Counter(static_cast<double>(state.iterations()) * batch,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KernelScanWindow16)
    ->Arg(0)
    ->Arg(64)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_LibraryFastMode(benchmark::State& state) {
  if (state.thread_index() == 0) {
    kyv::configure(kyv::Mode::Fast);
    kyv::initialize();
  }
  std::array<std::uint8_t, 80> header{};
  header[0] = static_cast<std::uint8_t>(state.thread_index());
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    header[76] = static_cast<std::uint8_t>(nonce);
    header[77] = static_cast<std::uint8_t>(nonce >> 8);
    benchmark::DoNotOptimize(kyv::kyvhash(header.data(), header.size()));
    ++nonce;
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibraryFastMode)
    ->MeasureProcessCPUTime()
    ->Threads(static_cast<int>(kyv::detail::usable_processors()))
    ->Unit(benchmark::kMillisecond);

}  // namespace
