// The product paths in the benchmarks: each path's benchmarks are registered everywhere, and
// one on a processor that lacks the path, or above the path KYV_PRODUCT_PATH narrows the
// library to, skips itself.
#pragma once

#include <benchmark/benchmark.h>

#include "uint.hpp"

// Whether the processor runs `path` and KYV_PRODUCT_PATH allows it; a benchmark of another path
// says so and does nothing.
inline bool runs(benchmark::State& state, kyv::detail::Path path) {
  if (!kyv::detail::path_supported(path)) {
    state.SkipWithError("the processor lacks this path's instructions");
    return false;
  }
  if (path > kyv::detail::best_path()) {
    state.SkipWithError("KYV_PRODUCT_PATH names a slower path");
    return false;
  }
  return true;
}
