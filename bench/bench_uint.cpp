// Modular products, fixed-exponent powers and inversions. Every loop is a dependent chain, so
// the figures are latencies (what a hash pays), not throughputs.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

#include "bench_paths.hpp"
#include "uint.hpp"

namespace {

using kyv::detail::Mod;
using kyv::detail::Path;
using kyv::detail::UInt;

template <std::size_t L>
UInt<L> random_value(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  UInt<L> r{};
  for (auto& limb : r.v) {
    limb = rng();
  }
  return r;
}

template <class M, Path P = Path::baseline>
void BM_mul(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  auto x = M::canonical(random_value<M::limbs>(1));
  const auto y = M::canonical(random_value<M::limbs>(2));
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x = M::template mul<P>(x, y);
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_mul<Mod<1, 59>>);
BENCHMARK(BM_mul<Mod<2, 159>>);
BENCHMARK(BM_mul<Mod<4, 189>, Path::baseline>);
BENCHMARK(BM_mul<Mod<4, 189>, Path::bmi2_adx>);
BENCHMARK(BM_mul<Mod<4, 36113>, Path::baseline>);
BENCHMARK(BM_mul<Mod<4, 36113>, Path::bmi2_adx>);
BENCHMARK(BM_mul<Mod<8, 569>>);

// Two independent chains side by side, as in the paired powers: what the products cost when
// the processor can overlap them.
template <class M, Path P>
void BM_mul_two_chains(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  auto x = M::canonical(random_value<M::limbs>(1));
  auto z = M::canonical(random_value<M::limbs>(13));
  const auto y = M::canonical(random_value<M::limbs>(2));
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x = M::template mul<P>(x, y);
      z = M::template mul<P>(z, y);
    }
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(z);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_mul_two_chains<Mod<4, 189>, Path::baseline>);
BENCHMARK(BM_mul_two_chains<Mod<4, 189>, Path::bmi2_adx>);

template <class M, Path P>
void BM_square(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  auto x = M::canonical(random_value<M::limbs>(3));
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x = M::template sqr<P>(x);
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_square<Mod<4, 189>, Path::baseline>);
BENCHMARK(BM_square<Mod<4, 189>, Path::bmi2_adx>);

template <Path P>
void BM_exp256_pair(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  auto x = random_value<4>(4);
  auto y = random_value<4>(5);
  for (auto _ : state) {
    const auto [a, b] = kyv::detail::exp256.pair<P>(x, y);
    x = a;
    y = b;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_exp256_pair<Path::baseline>);
BENCHMARK(BM_exp256_pair<Path::bmi2_adx>);

// N exp256 chains side by side (`many`, as the batched stage 3 runs them), per power: whether
// more chains than a pair buy anything on a path.
template <Path P, std::size_t N>
void BM_exp256_many(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  std::array<UInt<4>, N> x;
  for (std::size_t n = 0; n < N; ++n) {
    x[n] = random_value<4>(40 + n);
  }
  for (auto _ : state) {
    x = kyv::detail::exp256.many<P>(x);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N));
}
BENCHMARK(BM_exp256_many<Path::bmi2_adx, 1>);
BENCHMARK(BM_exp256_many<Path::bmi2_adx, 2>);
BENCHMARK(BM_exp256_many<Path::bmi2_adx, 4>);
BENCHMARK(BM_exp256_many<Path::bmi2_adx, 8>);
BENCHMARK(BM_exp256_many<Path::avx2, 8>);
BENCHMARK(BM_exp256_many<Path::avx512_ifma, 8>);

template <Path P>
void BM_exp256_single(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  auto x = random_value<4>(6);
  for (auto _ : state) {
    x = kyv::detail::exp256.operator()<P>(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_exp256_single<Path::baseline>);
BENCHMARK(BM_exp256_single<Path::bmi2_adx>);

void BM_exp64_pair(benchmark::State& state) {
  auto x = random_value<1>(7);
  auto y = random_value<1>(8);
  for (auto _ : state) {
    const auto [a, b] = kyv::detail::exp64.pair(x, y);
    x = a;
    y = b;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_exp64_pair);

void BM_exp128_pair(benchmark::State& state) {
  auto x = random_value<2>(9);
  auto y = random_value<2>(10);
  for (auto _ : state) {
    const auto [a, b] = kyv::detail::exp128.pair(x, y);
    x = a;
    y = b;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_exp128_pair);

void BM_exp512(benchmark::State& state) {
  auto x = random_value<8>(11);
  for (auto _ : state) {
    x = kyv::detail::exp512(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_exp512);

void BM_inverse256(benchmark::State& state) {
  auto x = random_value<4>(12);
  const UInt<4> one{{1, 0, 0, 0}};
  for (auto _ : state) {
    // The inverse of the inverse is the input again; the added 1 keeps the chain moving.
    x = kyv::detail::inverse256(x) + one;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_inverse256);

}  // namespace
