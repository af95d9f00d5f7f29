// The secp256k1 field and point steps of the curve sums, and the two inversions of a hash (the
// field's, and the stage-4 one modulo 2^256 - 36113). The product loops are dependent chains
// (latencies); the four-chain and point loops are what the sums pay with their work overlapped.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_paths.hpp"
#include "curve.hpp"
#include "secp_field.hpp"
#include "uint.hpp"

namespace {

namespace secp = kyv::detail::secp;
using kyv::detail::Path;
using kyv::detail::UInt;

secp::Fe random_fe(std::mt19937_64& rng) {
  secp::Fe r;
  for (auto& limb : r.v) {
    limb = rng();
  }
  return secp::canonical(r);
}

template <Path P>
void BM_SecpMul(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  std::mt19937_64 rng(1);
  secp::Fe x = random_fe(rng);
  const secp::Fe y = random_fe(rng);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x = secp::mul<P>(x, y);
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SecpMul<Path::baseline>);
BENCHMARK(BM_SecpMul<Path::bmi2_adx>);

template <Path P>
void BM_SecpSqr(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  std::mt19937_64 rng(2);
  secp::Fe x = random_fe(rng);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      x = secp::sqr<P>(x);
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SecpSqr<Path::baseline>);
BENCHMARK(BM_SecpSqr<Path::bmi2_adx>);

// Four independent chains, as the sums' four lanes issue them.
template <Path P>
void BM_SecpMulFourChains(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  std::mt19937_64 rng(3);
  std::array<secp::Fe, 4> x;
  for (auto& v : x) {
    v = random_fe(rng);
  }
  const secp::Fe y = random_fe(rng);
  for (auto _ : state) {
    for (int i = 0; i < 25; ++i) {
      for (auto& v : x) {
        v = secp::mul<P>(v, y);
      }
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SecpMulFourChains<Path::baseline>);
BENCHMARK(BM_SecpMulFourChains<Path::bmi2_adx>);

void BM_SecpInverse(benchmark::State& state) {
  std::mt19937_64 rng(4);
  secp::Fe x = random_fe(rng);
  for (auto _ : state) {
    x = secp::inverse(x);
    x.v[0] ^= 1;  // not the same value back and forth
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SecpInverse);

// The stage-4 inversion of one hash's 64.
void BM_Inverse256(benchmark::State& state) {
  std::mt19937_64 rng(5);
  UInt<4> x = random_fe(rng);
  for (auto _ : state) {
    x = kyv::detail::inverse256(x);
    x.v[0] ^= 1;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_Inverse256);

// n affine points on the curve: multiples of G.
std::vector<secp::Affine> curve_points(std::size_t n, std::size_t skip) {
  namespace c = kyv::detail::constants;
  std::vector<secp::Affine> out;
  secp::Jacobian j;
  for (std::size_t i = 0; out.size() < n; ++i) {
    secp::add_affine<Path::baseline>(j, c::G_x, c::G_y);
    if (i % skip != 0) {
      continue;
    }
    const secp::Fe zinv = secp::inverse(j.z);
    const secp::Fe zinv2 = secp::sqr<Path::baseline>(zinv);
    out.push_back({secp::mul<Path::baseline>(j.x, zinv2),
                   secp::mul<Path::baseline>(j.y, secp::mul<Path::baseline>(zinv2, zinv)), true});
  }
  return out;
}

// One level of the batched sums: n pairwise additions sharing one inversion.
template <Path P>
void BM_AddAffineBatch(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<secp::Affine> points = curve_points(2 * n, 3);
  const std::vector<secp::Affine> q(points.begin() + static_cast<std::ptrdiff_t>(n), points.end());
  std::vector<secp::Affine> p(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(n));
  for (auto _ : state) {
    secp::add_affine_batch<P>(p, q);  // p + q stays on the curve, so p goes on from there
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_AddAffineBatch<Path::baseline>)->Arg(16)->Arg(128);
BENCHMARK(BM_AddAffineBatch<Path::bmi2_adx>)->Arg(4)->Arg(16)->Arg(32)->Arg(64)->Arg(128);

// Four Jacobian sums each taking one more affine point, as a single hash's sums do.
template <Path P>
void BM_AddAffine4(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  const std::vector<secp::Affine> points = curve_points(8, 5);
  std::array<secp::Jacobian, 4> sum;
  for (std::size_t c = 0; c < 4; ++c) {
    sum[c] = secp::sum_affine<P>(points[c].x, points[c].y, points[4 + c].x, points[4 + c].y);
  }
  std::array<secp::Fe, 4> x, y;
  for (std::size_t c = 0; c < 4; ++c) {
    x[c] = points[(c + 1) % 4].x;
    y[c] = points[(c + 1) % 4].y;
  }
  for (auto _ : state) {
    secp::add_affine4<P>(sum, x, y);
    benchmark::DoNotOptimize(sum.data());
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_AddAffine4<Path::baseline>);
BENCHMARK(BM_AddAffine4<Path::bmi2_adx>);

}  // namespace
