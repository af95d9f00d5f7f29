// The library's precomputed tables and mode: fixed-base power tables, the process-wide `Tables`
// record (three power tables and the four curve tables of H, J, K, L), the table window chosen
// by `kyv::configure`, the explicit build `kyv::initialize` and the size report
// `kyv::build_info`.
//
// `Tables` is built once per process, on first use, by whichever thread gets there first;
// concurrent callers wait for that build, and a build that throws is started again by the next
// caller. Once built it is read-only until process exit, so hashing needs no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "curve.hpp"
#include "uint.hpp"

namespace kyv {

// The library mode: the window of the curve tables. Compact (0) is window 10, about 7 MiB of
// tables; Fast (1) is window 16, about 256 MiB, and fewer point sums a multiplication.
enum class Mode : int { Compact = 0, Fast = 1 };

// Chooses the curve window of the tables not yet built. Throws std::invalid_argument "Unknown
// KYV mode" for a value other than 0 or 1, std::logic_error "KYV mode cannot change after
// initialization" when the window is already fixed and differs, std::system_error when the
// configuration mutex cannot be taken; nothing changes when it throws. Any thread.
void configure(Mode mode);

// Builds `Tables` unless it is already built (not the generator table, not KYVFold's table).
// Exceptions of the build (std::bad_alloc, curve failures) propagate; the tables then stay
// unbuilt and a later call tries again. Any thread; concurrent calls build once.
void initialize();

struct BuildInfo {
  std::uint32_t window;       // the configured window, 10 or 16
  bool flag;                  // always false
  std::uint64_t table_bytes;  // bytes of the CPU tables at that window
};

// The configured window and the size of the tables it gives (or gave). Builds nothing, takes no
// lock, never throws.
[[nodiscard]] BuildInfo build_info() noexcept;

// Bytes of the CPU tables at `window` (1 to 32; 0 for any other): the power tables, four
// curve-table headers of 64 bytes and 64 bytes a point.
[[nodiscard]] std::uint64_t table_bytes(std::uint32_t window) noexcept;

}  // namespace kyv

namespace kyv::detail {

namespace constants {
inline constexpr UInt<1> g64 = from_hex<1>("7b484f6c1cf497f2");
inline constexpr UInt<2> g128 = from_hex<2>("77c60c1d221a0804b223833f64cdffc9");
inline constexpr UInt<4> g256 =
    from_hex<4>("49158f5d1ca2d69cb1f0dd8aee8aa6e21d4342fa7317c71643d782e9b25aae2b");
}  // namespace constants

// A fixed-base power table for base g modulo p of M = Mod<L,C>: 8L rows of 256 entries, entry
// [i][b] = g^(b·256^i) mod p (so [i][0] = 1). g^e is the product of entry [i][byte i of e] over
// the rows. Holds nothing else and allocates nothing; it lives where its owner puts it.
// Immutable after construction, read by any number of threads.
template <class M>
struct alignas(64) FixedPower {
  using U = typename M::U;
  static constexpr std::size_t limbs = M::limbs;
  static constexpr std::size_t rows = 8 * limbs;
  static constexpr std::size_t words = rows * 256 * limbs;

  std::array<std::array<U, 256>, rows> entry;

  // Fills every row from the base (any L-limb value; it stands for its residue).
  explicit FixedPower(const U& base) {
    U a = M::canonical(base);
    for (std::size_t i = 0; i < rows; ++i) {
      entry[i][0] = U{{1}};
      entry[i][1] = a;
      for (std::size_t b = 2; b < 256; ++b) {
        entry[i][b] = M::mul(entry[i][b - 1], a);
      }
      a = M::mul(entry[i][255], a);
    }
  }

  // g^e mod p, canonical, for all 64L bits of e; products of path P.
  template <Path P = default_path>
  [[nodiscard]] U operator()(const U& e) const noexcept {
    U r = entry[0][byte(e, 0)];
    for (std::size_t i = 1; i < rows; ++i) {
      r = M::template mul_congruent<P>(r, entry[i][byte(e, i)]);
    }
    return M::canonical(r);
  }

  // (g^e1, g^e2): the two product chains interleaved; equal to two single calls.
  template <Path P = default_path>
  [[nodiscard]] std::pair<U, U> pair(const U& e1, const U& e2) const noexcept {
    U r1 = entry[0][byte(e1, 0)];
    U r2 = entry[0][byte(e2, 0)];
    for (std::size_t i = 1; i < rows; ++i) {
      r1 = M::template mul_congruent<P>(r1, entry[i][byte(e1, i)]);
      r2 = M::template mul_congruent<P>(r2, entry[i][byte(e2, i)]);
    }
    return {M::canonical(r1), M::canonical(r2)};
  }

  // (g^e[0], ..., g^e[N-1]): the entries of all N powers are located (and fetched) first, then
  // the N product chains run side by side over them; equal to N single calls.
  template <Path P = default_path, std::size_t N>
  [[nodiscard]] std::array<U, N> many(const std::array<U, N>& e) const noexcept {
    std::array<std::array<const U*, rows>, N> at;
    for (std::size_t n = 0; n < N; ++n) {
      for (std::size_t i = 0; i < rows; ++i) {
        at[n][i] = &entry[i][byte(e[n], i)];
        __builtin_prefetch(at[n][i]);
      }
    }
    if constexpr (P == Path::avx512_ifma && N == 8 && limbs == 4 && product8_ifma_modulus<M::c>) {
      std::array<std::array<const U*, N>, rows> factors;
      for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t n = 0; n < N; ++n) {
          factors[i][n] = at[n][i];
        }
      }
      return product8_ifma<M::c>(factors.data(), rows);
    }
    // Fewer than eight chains leave the multiplier waiting on dependent products, so each power's
    // rows are then split into `parts` runs, multiplied side by side, whose results are
    // multiplied together at the end: as many products, and the same canonical result.
    constexpr std::size_t parts = N >= 8 ? 1 : N >= 4 ? 2 : N >= 2 ? 4 : 8;
    static_assert(rows % parts == 0);
    constexpr std::size_t run = rows / parts;
    std::array<std::array<U, parts>, N> r;
    for (std::size_t n = 0; n < N; ++n) {
      for (std::size_t k = 0; k < parts; ++k) {
        r[n][k] = *at[n][k * run];
      }
    }
    for (std::size_t i = 1; i < run; ++i) {
      for (std::size_t n = 0; n < N; ++n) {
        for (std::size_t k = 0; k < parts; ++k) {
          r[n][k] = M::template mul_congruent<P>(r[n][k], *at[n][k * run + i]);
        }
      }
    }
    for (std::size_t step = 1; step < parts; step *= 2) {
      for (std::size_t n = 0; n < N; ++n) {
        for (std::size_t k = 0; k + step < parts; k += 2 * step) {
          r[n][k] = M::template mul_congruent<P>(r[n][k], r[n][k + step]);
        }
      }
    }
    std::array<U, N> out;
    for (std::size_t n = 0; n < N; ++n) {
      out[n] = M::canonical(r[n][0]);
    }
    return out;
  }

 private:
  static constexpr unsigned byte(const U& e, std::size_t i) noexcept {
    return static_cast<unsigned>(e.v[i / 8] >> (8 * (i % 8))) & 0xffu;
  }
};

using Pow64 = FixedPower<Mod<1, 1469>>;
using Pow128 = FixedPower<Mod<2, 15449>>;
using Pow256 = FixedPower<Mod<4, 36113>>;

// The process-wide tables; one instance, built by `tables()`.
struct Tables {
  Pow64 pow64;
  Pow128 pow128;
  Pow256 pow256;
  std::array<CurveTable, 4> curves;  // H, J, K, L

  // Builds in this order: pow64, pow128, pow256, then the curve tables of H, J, K and L (the
  // first fixes the window). On a failure the curve tables already built are freed.
  Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
};

// The one `Tables` instance, built on first use (see the file comment). After the first
// successful call this is one initialisation check: no lock, no allocation.
[[nodiscard]] const Tables& tables();

// (k mod n)·P for P = H, J, K, L (index 0 to 3, from `tables()`) or G (index 4, from the
// generator table), or the invalid point when k ≡ 0 (mod n). Throws std::invalid_argument "KYV
// curve point index" for an index above 4, before building anything.
[[nodiscard]] Point curve_multiply(std::uint32_t index, const UInt<4>& k);

// Writes the power table of M's fixed base (g64, g128, g256 for Mod<1,1469>, Mod<2,15449>,
// Mod<4,36113>) row by row, entry by entry, limbs least significant first, into `destination`,
// which must hold `FixedPower<M>::words` words (2,048, 8,192, 32,768); returns that count. The
// words equal the matching table of `tables()`. Builds in a temporary buffer; std::bad_alloc
// leaves the destination untouched. Any thread; needs no built tables.
template <class M>
[[nodiscard]] std::size_t power_table(std::uint64_t* destination);

extern template std::size_t power_table<Mod<1, 1469>>(std::uint64_t*);
extern template std::size_t power_table<Mod<2, 15449>>(std::uint64_t*);
extern template std::size_t power_table<Mod<4, 36113>>(std::uint64_t*);

}  // namespace kyv::detail
