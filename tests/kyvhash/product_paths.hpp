// The product paths this processor runs, and a table of 4-limb values that make the products
// carry at every limb and sit at the edges of the modulus; shared by the tests that check every
// path of the modular products.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "uint.hpp"

namespace product_paths {

using kyv::detail::Path;
using kyv::detail::UInt;

inline std::string name(Path path) {
  return std::string(kyv::detail::path_name(path));
}

// Every path the processor runs, slowest first; the baseline path always. A processor without
// BMI2 or ADX tests the baseline path alone, one without AVX2 or AVX-512 IFMA not that vector
// path, and the test says so on its output.
inline std::vector<Path> supported() {
  std::vector<Path> paths;
  for (const Path path : kyv::detail::all_paths) {
    if (kyv::detail::path_supported(path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

// Calls `check` with std::integral_constant<Path, P> for every path P the processor runs, under a
// trace that names the path, so a check can pass P on as a template argument.
template <class Check>
void for_each_path(Check&& check) {
  for (const Path path : supported()) {
    SCOPED_TRACE(name(path));
    kyv::detail::on_path(path, [&]<Path P> { check(std::integral_constant<Path, P>{}); });
  }
}

inline constexpr std::size_t edge_count = 32;

// Values for the modulus 2^256 - c: small ones, c and its neighbours, p - 1 to p + 1 and the
// top of the range (inputs at and above p stand for their residue), runs of one bits ending at
// every limb boundary, a single full limb at each position, single high bits, and patterns whose
// products fill every column with carries.
constexpr std::array<UInt<4>, edge_count> edge_values(std::uint64_t c) {
  constexpr std::uint64_t ones = ~std::uint64_t{0};
  const std::uint64_t p0 = ones - c + 1;  // the low limb of p
  return {{
      {{0, 0, 0, 0}},
      {{1, 0, 0, 0}},
      {{2, 0, 0, 0}},
      {{c - 1, 0, 0, 0}},
      {{c, 0, 0, 0}},
      {{c + 1, 0, 0, 0}},
      {{p0 - 1, ones, ones, ones}},  // p - 1
      {{p0, ones, ones, ones}},      // p
      {{p0 + 1, ones, ones, ones}},  // p + 1
      {{ones - 1, ones, ones, ones}},
      {{ones, ones, ones, ones}},
      {{ones, 0, 0, 0}},
      {{ones, ones, 0, 0}},
      {{ones, ones, ones, 0}},
      {{0, ones, 0, 0}},
      {{0, 0, ones, 0}},
      {{0, 0, 0, ones}},
      {{0, ones, ones, ones}},
      {{0, 0, ones, ones}},
      {{0, 1, 0, 0}},
      {{0, 0, 1, 0}},
      {{0, 0, 0, 1}},
      {{0, 0, 0, std::uint64_t{1} << 63}},
      {{ones, ones, ones, ones >> 1}},  // 2^255 - 1
      {{1, 0, 0, std::uint64_t{1} << 63}},
      {{1, 0, 1, 0}},
      {{ones, 0, ones, 0}},
      {{0, ones, 0, ones}},
      {{0x8000000000000001, 0x8000000000000001, 0x8000000000000001, 0x8000000000000001}},
      {{0xaaaaaaaaaaaaaaaa, 0x5555555555555555, 0xaaaaaaaaaaaaaaaa, 0x5555555555555555}},
      {{ones, ones, ones, p0}},  // p with its limbs turned round: a carry out of the low limbs
      {{c, c, c, c}},
  }};
}

}  // namespace product_paths
