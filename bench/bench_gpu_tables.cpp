// Building the GPU table buffers: the whole buffer on all processors, one curve row, the power
// part per row width, and one reference point.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "kyvhash/kyvhash.h"
#include "kyvhash/lib.hpp"
#include "processors.hpp"

namespace {

void BM_GpuTables(benchmark::State& state) {
  const auto window = static_cast<std::uint32_t>(state.range(0));
  const std::uint64_t points =
      4 * std::uint64_t{kyvhash_gpu_rows(window)} * ((std::uint64_t{1} << window) - 1);
  for (auto _ : state) {
    auto tables = kyvhash::gpu_tables(window);
    if (!tables) {
      state.SkipWithError(tables.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(tables->data());
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(points),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] =
      static_cast<double>((kyvhash_gpu_part_u64(window, 0) + points * 8) * sizeof(std::uint64_t));
  state.counters["threads"] = std::min(kyv::detail::usable_processors(), 64U);
}
BENCHMARK(BM_GpuTables)
    ->Arg(10)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_CurveRow(benchmark::State& state) {
  const auto window = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint64_t> row(kyvhash_gpu_row_u64(window));
  for (auto _ : state) {
    if (kyvhash_gpu_curve_row(window, 0, 1, row.data(), row.size()) != 0) {
      state.SkipWithError("row build failed");
      return;
    }
    benchmark::DoNotOptimize(row.data());
  }
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>((std::uint64_t{1} << window) - 1),
                         benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CurveRow)->Arg(10)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_PowerTables(benchmark::State& state) {
  const auto bits = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto power = kyvhash::gpu_power_tables_bits(bits);
    if (!power) {
      state.SkipWithError(power.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(power->data());
  }
}
BENCHMARK(BM_PowerTables)->Arg(8)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_GpuPoint(benchmark::State& state) {
  std::uint32_t bit = 0;
  for (auto _ : state) {
    auto point = kyvhash::gpu_point(2, bit, 12345);
    benchmark::DoNotOptimize(point);
    bit = (bit + 16) & 255;
  }
}
BENCHMARK(BM_GpuPoint)->Unit(benchmark::kMicrosecond);

}  // namespace
