// Modular products, fixed-exponent powers and inversions. Every loop is a dependent chain, so
// the figures are latencies (what a hash pays), not throughputs.
#include <benchmark/benchmark.h>

#include <random>

#include "kyvhash/uint.hpp"

namespace {

using kyv::detail::Mod;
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

template <class M>
void BM_mul(benchmark::State& state) {
  auto x = M::canonical(random_value<M::limbs>(1));
  const auto y = M::canonical(random_value<M::limbs>(2));
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x = M::mul(x, y);
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_mul<Mod<1, 59>>);
BENCHMARK(BM_mul<Mod<2, 159>>);
BENCHMARK(BM_mul<Mod<4, 189>>);
BENCHMARK(BM_mul<Mod<4, 36113>>);
BENCHMARK(BM_mul<Mod<8, 569>>);

template <class M>
void BM_square(benchmark::State& state) {
  auto x = M::canonical(random_value<M::limbs>(3));
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x = M::sqr(x);
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_square<Mod<4, 189>>);

void BM_exp256_pair(benchmark::State& state) {
  auto x = random_value<4>(4);
  auto y = random_value<4>(5);
  for (auto _ : state) {
    const auto [a, b] = kyv::detail::exp256.pair(x, y);
    x = a;
    y = b;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_exp256_pair);

void BM_exp256_single(benchmark::State& state) {
  auto x = random_value<4>(6);
  for (auto _ : state) {
    x = kyv::detail::exp256(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_exp256_single);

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
