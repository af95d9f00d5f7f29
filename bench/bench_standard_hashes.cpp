// The standard hashes on the input sizes KYVHash feeds them: the 47-byte tag with a suffix
// and an 80-byte header (about 140 bytes), and a long message for the block rate.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "standard_hashes.hpp"

namespace {

using kyv::standard::Blake2;
using kyv::standard::Ripemd160;
using kyv::standard::Sha3;
using kyv::standard::Sha512;

std::vector<std::uint8_t> message(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) {
    m[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  return m;
}

template <class Run>
void run_hash(benchmark::State& state, Run run) {
  const auto m = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    run(m);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_sha3_512(benchmark::State& state) {
  run_hash(state, [](const std::vector<std::uint8_t>& m) {
    Sha3 h(512);
    h.update(m.data(), m.size());
    std::array<std::uint8_t, 64> out;
    h.finish(out.data());
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_sha3_512)->Arg(140)->Arg(1 << 16);

void BM_sha512(benchmark::State& state) {
  run_hash(state, [](const std::vector<std::uint8_t>& m) {
    Sha512 h;
    h.update(m.data(), m.size());
    auto out = h.finish();
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_sha512)->Arg(140)->Arg(1 << 16);

void BM_ripemd160(benchmark::State& state) {
  run_hash(state, [](const std::vector<std::uint8_t>& m) {
    Ripemd160 h;
    h.update(m.data(), m.size());
    auto out = h.finish();
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_ripemd160)->Arg(140)->Arg(1 << 16);

void BM_blake2s(benchmark::State& state) {
  run_hash(state, [](const std::vector<std::uint8_t>& m) {
    Blake2<std::uint32_t> h({1, 2, 3, 4, 5, 6, 7, 8});
    h.update(m.data(), m.size());
    auto out = h.finish();
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_blake2s)->Arg(140)->Arg(1 << 16);

void BM_blake2b(benchmark::State& state) {
  run_hash(state, [](const std::vector<std::uint8_t>& m) {
    Blake2<std::uint64_t> h({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    h.update(m.data(), m.size());
    auto out = h.finish();
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_blake2b)->Arg(140)->Arg(1 << 16);

}  // namespace
