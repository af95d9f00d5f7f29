// Table build time and memory, and the per-hash table operations (curve multiplication, table
// powers).
//
// The window is fixed per process, so one run measures one mode: KYV_BENCH_MODE=fast selects
// window 16, anything else (or nothing) window 10. Run the program once per mode.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "curve.hpp"
#include "tables.hpp"

namespace {

using kyv::detail::UInt;

void ensure_mode() {
  static const bool configured = [] {
    const char* mode = std::getenv("KYV_BENCH_MODE");
    kyv::configure(mode != nullptr && std::string(mode) == "fast" ? kyv::Mode::Fast
                                                                  : kyv::Mode::Compact);
    return true;
  }();
  (void)configured;
}

// Resident set size in bytes (Linux).
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0;
}

std::vector<UInt<4>> random_scalars(std::size_t count) {
  std::mt19937_64 rng(20260101);
  std::vector<UInt<4>> out(count);
  for (auto& k : out) {
    for (auto& limb : k.v) {
      limb = rng();
    }
  }
  return out;
}

// The one build of `Tables` in this process (pow64, pow128, pow256 and four curve tables).
void BM_TablesBuild(benchmark::State& state) {
  ensure_mode();
  for (auto _ : state) {
    const double before = resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    kyv::initialize();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["resident_MiB"] = (resident_bytes() - before) / (1024.0 * 1024.0);
  }
  const auto info = kyv::build_info();
  state.counters["window"] = info.window;
  state.counters["table_MiB"] = static_cast<double>(info.table_bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_TablesBuild)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One curve table built and freed per iteration.
void BM_CurveTableBuild(benchmark::State& state) {
  ensure_mode();
  for (auto _ : state) {
    const kyv::detail::CurveTable table(kyv::detail::constants::H_x, kyv::detail::constants::H_y);
    benchmark::DoNotOptimize(&table);
  }
}
BENCHMARK(BM_CurveTableBuild)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CurveMultiply(benchmark::State& state) {
  ensure_mode();
  const auto& table = kyv::detail::tables().curves[0];
  const auto scalars = random_scalars(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table(scalars[i++ & 1023]));
  }
  state.counters["window"] = table.window();
}
BENCHMARK(BM_CurveMultiply);

void BM_Pow256(benchmark::State& state) {
  ensure_mode();
  const auto& pow = kyv::detail::tables().pow256;
  const auto scalars = random_scalars(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pow(scalars[i++ & 1023]));
  }
}
BENCHMARK(BM_Pow256);

void BM_Pow256Pair(benchmark::State& state) {
  ensure_mode();
  const auto& pow = kyv::detail::tables().pow256;
  const auto scalars = random_scalars(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pow.pair(scalars[i & 1023], scalars[(i + 1) & 1023]));
    i += 2;
  }
}
BENCHMARK(BM_Pow256Pair);

}  // namespace
