// KYVHash on PoCL (the OpenCL runtime on the CPU): the smallest signed-digit window (s17, 16
// hashes a work item sharing their inversions) against window 16 (one hash a work item), as
// hashes per second of the process's CPU time, which counts every PoCL worker thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/kernels/kyvhash_source.hpp"
#include "cl_runner.hpp"
#include "kyvhash/lib.hpp"
#include "tuning/tuning.hpp"

namespace backend::kernels {
std::string_view signed_digit_source() noexcept;
}

namespace {

using kyv::cl_test::Buffer;
using kyv::cl_test::Program;
using kyv::cl_test::Runner;

constexpr std::uint32_t HEADERS = 64;

template <class T>
T must(std::expected<T, std::string> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

Runner& runner() {
  static Runner r;
  return r;
}

Buffer random_headers() {
  std::mt19937_64 random(16);
  std::vector<std::uint8_t> bytes(HEADERS * 80);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(random());
  }
  return runner().buffer(bytes);
}

void run_batch(benchmark::State& state, const Program& program, const Buffer& tables,
               std::uint32_t headers_per_item) {
  Buffer in = random_headers();
  Buffer out = runner().buffer(HEADERS * 32);
  for (auto _ : state) {
    runner().run(program, "kyvhash_batch", HEADERS / headers_per_item, {tables, in, HEADERS, out});
  }
  state.counters["hashes/s"] =
      benchmark::Counter(static_cast<double>(HEADERS) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void window16(benchmark::State& state) {
  static const Program program =
      runner().build(std::string(backend::kernels::kyvhash_source()), "-DKYV_WINDOW=16");
  static const Buffer tables = runner().buffer(must(kyvhash::gpu_tables(16)));
  run_batch(state, program, tables, 1);
}

void signed17(benchmark::State& state) {
  static const Program program =
      runner().build(std::string(backend::kernels::signed_digit_source()), "-DKYV_SIGNED_CODE=117");
  static const Buffer tables = [] {
    auto words = must(kyvhash::gpu_power_tables_bits(16));
    const auto rows = *tuning::rows(tuning::WindowCode{117});
    const std::size_t power = words.size();
    std::size_t entries = 0;
    for (const auto& row : rows) {
      entries += row.entries;
    }
    words.resize(power + 4 * entries * 8, 0);
    std::size_t offset = power;
    for (std::size_t curve = 0; curve < 4; ++curve) {
      for (const auto& row : rows) {
        auto base = must(kyvhash::gpu_point(curve, row.bit, 1));
        Buffer out = runner().buffer(row.count * 64);
        Buffer b = runner().buffer(64, base.data());
        runner().run(program, "kyvhash_build_row", 256,
                     {out, b, static_cast<std::uint32_t>(row.count)});
        runner().read(out, words.data() + offset, row.count * 64);
        offset += row.entries * 8;
      }
    }
    return runner().buffer(words);
  }();
  run_batch(state, program, tables, 16);
}

BENCHMARK(window16)->MeasureProcessCPUTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(signed17)->MeasureProcessCPUTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
