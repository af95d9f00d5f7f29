// The desktop application's line splitting of a child's output: one long line read in pipe-sized
// pieces (what a miner printing megabytes without a line break costs the relay), and short lines.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/child.hpp"

namespace {

constexpr std::size_t READ = 8192;  // what one read of the pipe takes at most

void BM_long_line(benchmark::State& state) {
  const std::string piece(READ, 'x');
  std::vector<std::string> lines;
  for (auto _ : state) {
    platform::LineSplitter splitter;
    for (std::size_t fed = 0; fed < platform::MAX_CHILD_LINE; fed += READ) {
      splitter.feed(piece, lines);
    }
    benchmark::DoNotOptimize(lines.data());
    lines.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * platform::MAX_CHILD_LINE));
}
BENCHMARK(BM_long_line);

void BM_short_lines(benchmark::State& state) {
  std::string piece;
  while (piece.size() + 40 <= READ) {
    piece += "[cpu] flood line 123456 of 500000\n";
  }
  std::vector<std::string> lines;
  platform::LineSplitter splitter;
  for (auto _ : state) {
    splitter.feed(piece, lines);
    benchmark::DoNotOptimize(lines.data());
    lines.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_short_lines);

}  // namespace
