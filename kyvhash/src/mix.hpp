// KYVMix512, the expensive core of KYVHash, with its mixing functions and round constants.
//
// The mixing functions are plain value computations on `UInt<L>` at the three lane widths
// (L = 1, 2, 4 limbs: 64, 128, 256 bits); any thread may call them. The rotation amounts of
// each width are fixed by the hash and must never change: every CPU and GPU implementation
// reproduces the same bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "uint.hpp"

namespace kyv::detail {

// Rotation and shift amounts of the mixing functions, one set per lane width.
template <std::size_t L>
struct MixRotations;

template <>
struct MixRotations<1> {
  static constexpr unsigned Sig0[3] = {28, 34, 39};
  static constexpr unsigned Sig1[3] = {14, 18, 41};
  static constexpr unsigned sig0[3] = {1, 8, 7};  // two rotations, then a shift
  static constexpr unsigned sig1[3] = {19, 61, 6};
  static constexpr unsigned beta = 51;                // rotation left
  static constexpr unsigned gamma[3] = {30, 38, 12};  // ror y, rol sig1(x), shr y
};

template <>
struct MixRotations<2> {
  static constexpr unsigned Sig0[3] = {57, 63, 92};
  static constexpr unsigned Sig1[3] = {35, 44, 51};
  static constexpr unsigned sig0[3] = {42, 83, 20};
  static constexpr unsigned sig1[3] = {24, 119, 18};
  static constexpr unsigned beta = 54;
  static constexpr unsigned gamma[3] = {48, 99, 22};
};

template <>
struct MixRotations<4> {
  static constexpr unsigned Sig0[3] = {113, 146, 171};
  static constexpr unsigned Sig1[3] = {88, 97, 201};
  static constexpr unsigned sig0[3] = {131, 57, 56};
  static constexpr unsigned sig1[3] = {53, 247, 26};
  static constexpr unsigned beta = 81;
  static constexpr unsigned gamma[3] = {58, 183, 32};
};

// The mixing functions are always inlined: their rotations then take constant counts, and a
// round's several calls on the same word share their work.
template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> ch(const UInt<L>& x, const UInt<L>& y,
                                                     const UInt<L>& z) {
  return z ^ (x & (y ^ z));
}

template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> maj(const UInt<L>& x, const UInt<L>& y,
                                                      const UInt<L>& z) {
  return (x & y) | (z & (x | y));
}

template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> Sig0(const UInt<L>& x) {
  constexpr auto& a = MixRotations<L>::Sig0;
  return ror(x, a[0]) ^ ror(x, a[1]) ^ ror(x, a[2]);
}

template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> Sig1(const UInt<L>& x) {
  constexpr auto& b = MixRotations<L>::Sig1;
  return ror(x, b[0]) ^ ror(x, b[1]) ^ ror(x, b[2]);
}

template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> sig0(const UInt<L>& x) {
  constexpr auto& s = MixRotations<L>::sig0;
  return ror(x, s[0]) ^ ror(x, s[1]) ^ shr(x, s[2]);
}

template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> sig1(const UInt<L>& x) {
  constexpr auto& t = MixRotations<L>::sig1;
  return ror(x, t[0]) ^ ror(x, t[1]) ^ shr(x, t[2]);
}

template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> beta(const UInt<L>& x) {
  return x ^ Sig0(x) ^ Sig1(x) ^ sig0(x) ^ sig1(x) ^ rol(x, MixRotations<L>::beta);
}

template <std::size_t L>
[[nodiscard, KYV_FORCE_INLINE]] constexpr UInt<L> gamma(const UInt<L>& x, const UInt<L>& y) {
  constexpr auto& g = MixRotations<L>::gamma;
  return x ^ beta(y) ^ ror(y, g[0]) ^ rol(sig1(x), g[1]) ^ shr(y, g[2]);
}

// The round constants of KYVMix512, each value as 64-bit limbs, least significant first.
namespace constants {
// The base words, XORed into the first eight message words to start stage 1.
inline constexpr std::array<std::uint64_t, 8> base = {
    0xf70c6462eb2ae2d6, 0x927cb0e2c353f73e, 0xbf2f9516fc9c4330, 0xc15671f266593ff5,
    0x762c297f71890b5e, 0x108c447e7ebcd488, 0xc24818761058e50e, 0x36fd1f3c7fa624b2,
};
extern const std::array<std::uint64_t, 32> round64;
extern const std::array<std::array<std::uint64_t, 2>, 16> round128;
extern const std::array<std::array<std::uint64_t, 4>, 16> round256;
extern const std::array<std::array<std::uint64_t, 4>, 64> final;  // stage 4
}  // namespace constants

// KYVMix512 of the 64 bytes at `in` with the flag `folded` (0 or 1): 32 bytes.
//
// `in` must point to 64 readable bytes; it is not checked. The first call in the process builds
// the process-wide tables (see tables.hpp) and waits for a build already under way; exceptions
// of that build and of a curve multiplication propagate. Afterwards the call only reads the
// tables: any number of threads may run it at once, and it allocates nothing, takes no lock and
// makes no system call. The modular products take the fastest path this processor runs
// (`best_path`).
[[nodiscard]] std::array<std::uint8_t, 32> mix512(const std::uint8_t* in, unsigned folded);

// The same with the products of `path`, which the processor must run (`path_supported`): the
// same bits on every path. For the tests of each path and the speed report.
[[nodiscard]] std::array<std::uint8_t, 32> mix512(const std::uint8_t* in, unsigned folded,
                                                  Path path);

// How many inputs `mix512_batch` takes: four, the nonces of one pass of a CPU mining thread.
// Four lanes run eight product chains side by side and share each stage-4 inversion and each
// round's sixteen curve products' inversion among four values.
inline constexpr std::size_t mix_batch = 4;

// KYVMix512 of `mix_batch` inputs of 64 bytes each, all with the same `folded`: out[n] equals
// mix512(in[n], folded) bit for bit. The inputs run through each stage together, their
// independent powers interleaved and their inversions shared. Same contract as mix512
// otherwise (pointers unchecked, tables built on first use, any thread, no allocation).
[[nodiscard]] std::array<std::array<std::uint8_t, 32>, mix_batch> mix512_batch(
    const std::array<const std::uint8_t*, mix_batch>& in, unsigned folded);

// The same with the products of `path`, which the processor must run.
[[nodiscard]] std::array<std::array<std::uint8_t, 32>, mix_batch> mix512_batch(
    const std::array<const std::uint8_t*, mix_batch>& in, unsigned folded, Path path);

}  // namespace kyv::detail
