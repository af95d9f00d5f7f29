// KYVMix512 and the primitives it spends its time in, one call per iteration (window 10, the
// default mode). For profiling: `perf record bench_mix --benchmark_filter=Mix512`.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_paths.hpp"
#include "curve.hpp"
#include "mix.hpp"
#include "secp_field.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace {

using kyv::detail::Path;
using kyv::detail::UInt;

std::array<UInt<4>, 256> random_words() {
  std::mt19937_64 rng(7);
  std::array<UInt<4>, 256> w;
  for (auto& x : w) {
    x = UInt<4>{{rng(), rng(), rng(), rng()}};
  }
  return w;
}

void Mix512(benchmark::State& state) {
  std::array<std::uint8_t, 64> in{};
  static_cast<void>(kyv::detail::tables());
  std::uint8_t n = 0;
  for (auto _ : state) {
    in[0] = n++;
    benchmark::DoNotOptimize(kyv::detail::mix512(in.data(), 0));
  }
}
BENCHMARK(Mix512)->Unit(benchmark::kMicrosecond);

void Exp256Pair(benchmark::State& state) {
  const auto w = random_words();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kyv::detail::exp256.pair(w[i % 256], w[(i + 1) % 256]));
    ++i;
  }
}
BENCHMARK(Exp256Pair);

void CurveMultiply(benchmark::State& state) {
  const auto w = random_words();
  const auto& t = kyv::detail::tables();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.curves[i % 4](w[i % 256]));
    ++i;
  }
}
BENCHMARK(CurveMultiply);

// The four products of a stage-3 round together, as KYVMix512 takes them.
template <Path P>
void CurveMultiply4(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  const auto w = random_words();
  const auto& t = kyv::detail::tables();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kyv::detail::multiply4<P>(
        t.curves, {w[i % 256], w[(i + 1) % 256], w[(i + 2) % 256], w[(i + 3) % 256]}));
    i += 4;
  }
}
BENCHMARK(CurveMultiply4<Path::baseline>);
BENCHMARK(CurveMultiply4<Path::bmi2_adx>);

// Field elements below the secp256k1 prime (the top limb of a random word is almost surely
// below the prime's).
std::array<UInt<4>, 256> random_field_elements() {
  auto w = random_words();
  for (auto& x : w) {
    x = kyv::detail::secp::canonical(x);
  }
  return w;
}

template <Path P>
void SecpMul(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  const auto w = random_field_elements();
  UInt<4> x = w[0];
  std::size_t i = 0;
  for (auto _ : state) {
    x = kyv::detail::secp::mul<P>(x, w[i++ % 256]);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(SecpMul<Path::baseline>);
BENCHMARK(SecpMul<Path::bmi2_adx>);

template <Path P>
void SecpSqr(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  UInt<4> x = random_field_elements()[0];
  for (auto _ : state) {
    x = kyv::detail::secp::sqr<P>(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(SecpSqr<Path::baseline>);
BENCHMARK(SecpSqr<Path::bmi2_adx>);

void SecpInverse(benchmark::State& state) {
  const auto w = random_field_elements();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kyv::detail::secp::inverse(w[i++ % 256]));
  }
}
BENCHMARK(SecpInverse);

// Four independent product chains, as the sums' four lanes issue them: what the products cost
// when the processor can overlap them.
template <Path P>
void SecpMulFourChains(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  const auto w = random_field_elements();
  std::array<UInt<4>, 4> x{w[0], w[1], w[2], w[3]};
  const UInt<4> y = w[4];
  for (auto _ : state) {
    for (auto& v : x) {
      v = kyv::detail::secp::mul<P>(v, y);
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(SecpMulFourChains<Path::baseline>);
BENCHMARK(SecpMulFourChains<Path::bmi2_adx>);

// n affine points on the curve: every skip-th multiple of G.
std::vector<kyv::detail::secp::Affine> curve_points(std::size_t n, std::size_t skip) {
  namespace secp = kyv::detail::secp;
  namespace c = kyv::detail::constants;
  constexpr Path P = Path::baseline;
  std::vector<secp::Affine> out;
  secp::Jacobian j;
  for (std::size_t i = 0; out.size() < n; ++i) {
    secp::add_affine<P>(j, c::G_x, c::G_y);
    if (i % skip == 0) {
      const UInt<4> zinv = secp::inverse(j.z);
      const UInt<4> zinv2 = secp::sqr<P>(zinv);
      out.push_back({secp::mul<P>(j.x, zinv2), secp::mul<P>(j.y, secp::mul<P>(zinv2, zinv)), true});
    }
  }
  return out;
}

// One level of the batched sums: n pairwise affine additions sharing one inversion.
template <Path P>
void AffineBatch(benchmark::State& state) {
  if (!runs(state, P)) {
    return;
  }
  const auto n = static_cast<std::ptrdiff_t>(state.range(0));
  const auto points = curve_points(2 * static_cast<std::size_t>(n), 3);
  std::vector<kyv::detail::secp::Affine> p(points.begin(), points.begin() + n);
  const std::vector<kyv::detail::secp::Affine> q(points.begin() + n, points.end());
  for (auto _ : state) {
    kyv::detail::secp::add_affine_batch<P>(p, q);  // p + q stays on the curve
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(AffineBatch<Path::baseline>)->Arg(16)->Arg(128);
BENCHMARK(AffineBatch<Path::bmi2_adx>)->Arg(16)->Arg(32)->Arg(64)->Arg(128);

// Four Jacobian sums each taking one more affine point, as a single hash's sums do.
template <Path P>
void JacobianAdd4(benchmark::State& state) {
  namespace secp = kyv::detail::secp;
  if (!runs(state, P)) {
    return;
  }
  const auto points = curve_points(8, 5);
  std::array<secp::Jacobian, 4> sum;
  std::array<UInt<4>, 4> x, y;
  for (std::size_t c = 0; c < 4; ++c) {
    sum[c] = secp::sum_affine<P>(points[c].x, points[c].y, points[4 + c].x, points[4 + c].y);
    x[c] = points[(c + 1) % 4].x;
    y[c] = points[(c + 1) % 4].y;
  }
  for (auto _ : state) {
    secp::add_affine4<P>(sum, x, y);
    benchmark::DoNotOptimize(sum.data());
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(JacobianAdd4<Path::baseline>);
BENCHMARK(JacobianAdd4<Path::bmi2_adx>);

void Pow256Pair(benchmark::State& state) {
  const auto w = random_words();
  const auto& t = kyv::detail::tables();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.pow256.pair(w[i % 256], w[(i + 1) % 256]));
    ++i;
  }
}
BENCHMARK(Pow256Pair);

void Inverse256(benchmark::State& state) {
  const auto w = random_words();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kyv::detail::inverse256(w[i % 256]));
    ++i;
  }
}
BENCHMARK(Inverse256);

void Mul256(benchmark::State& state) {
  const auto w = random_words();
  UInt<4> x = w[0];
  for (auto _ : state) {
    x = kyv::detail::Mod<4, 189>::mul(x, x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(Mul256);

}  // namespace
