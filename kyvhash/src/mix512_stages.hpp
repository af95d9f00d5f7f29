// The four stages of KYVMix512 as separate steps, for mix512 itself, for the known-answer tests
// of the intermediate words and for the per-stage timing of the speed report. Internal to the
// library: not installed, not part of its interface.
//
// Every function is a plain computation on its arguments plus read-only use of the process-wide
// tables (the stages that need them build them on first use, like mix512); any thread may call
// them.
#pragma once

#include <array>
#include <cstdint>

#include "mix.hpp"
#include "uint.hpp"

namespace kyv::detail::mix512_stages {

// The expanded message words, each at its own index minus the first index kept.
struct Expansion {
  std::array<UInt<1>, 32> m64;   // M64[0..31]
  std::array<UInt<2>, 24> m128;  // M128[24..47] at [i - 24]
  std::array<UInt<4>, 23> m256;  // M256[41..63] at [i - 41]

  [[nodiscard]] const UInt<2>& M128(unsigned i) const { return m128[i - 24]; }
  [[nodiscard]] const UInt<4>& M256(unsigned i) const { return m256[i - 41]; }
};

using Stage1Words = std::array<UInt<1>, 8>;  // c1 .. c8
using Stage2Words = std::array<UInt<2>, 4>;  // f1 .. f4
using Stage3Words = std::array<UInt<4>, 2>;  // h1, h2

// The message expansion of the 64 input bytes.
[[nodiscard]] Expansion expand(const std::uint8_t* in);

// The stage-1 start words c1 .. c8: the first eight message words XOR the base words.
[[nodiscard]] Stage1Words start_words(const Expansion& m);

// 32 rounds on 64-bit words; returns c1 .. c8 after the last round.
[[nodiscard]] Stage1Words stage1(Stage1Words c, const Expansion& m, unsigned folded);

// 16 rounds on 128-bit words, starting from the stage-1 words; returns f1 .. f4.
[[nodiscard]] Stage2Words stage2(const Stage1Words& c, const Expansion& m);

// 16 rounds on 256-bit words with four curve multiplications each; returns h1, h2. The products
// take `path`, which the processor must run (`path_supported`).
[[nodiscard]] Stage3Words stage3(const Stage2Words& f, const Expansion& m, Path path = best_path());

// 64 rounds with table powers and inversions, and the output bytes; products as in stage3.
[[nodiscard]] std::array<std::uint8_t, 32> stage4(const Stage3Words& h, unsigned folded,
                                                  Path path = best_path());

// The stages on `batch` inputs at once, as mix512_batch runs them: element n of each result
// equals the single stage on element n.
inline constexpr std::size_t batch = mix_batch;

[[nodiscard]] std::array<Stage1Words, batch> stage1_batch(const std::array<Stage1Words, batch>& c,
                                                          const std::array<Expansion, batch>& m,
                                                          unsigned folded);
// Stage 2's eight power chains of a round take `path` (the vector lanes of avx512_ifma).
[[nodiscard]] std::array<Stage2Words, batch> stage2_batch(const std::array<Stage1Words, batch>& c,
                                                          const std::array<Expansion, batch>& m,
                                                          Path path = best_path());
[[nodiscard]] std::array<Stage3Words, batch> stage3_batch(const std::array<Stage2Words, batch>& f,
                                                          const std::array<Expansion, batch>& m,
                                                          Path path = best_path());
[[nodiscard]] std::array<std::array<std::uint8_t, 32>, batch> stage4_batch(
    const std::array<Stage3Words, batch>& h, unsigned folded, Path path = best_path());

}  // namespace kyv::detail::mix512_stages
