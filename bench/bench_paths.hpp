// The product paths in the benchmarks: each path's benchmarks are registered everywhere, and
// one on a processor that lacks the path skips itself.
#pragma once

#include <benchmark/benchmark.h>

#include "uint.hpp"

// Whether the processor runs `path`; a benchmark of a path it lacks says so and does nothing.
inline bool runs(benchmark::State& state, kyv::detail::Path path) {
  if (!kyv::detail::path_supported(path)) {
    state.SkipWithError("the processor lacks this path's instructions");
    return false;
  }
  return true;
}
