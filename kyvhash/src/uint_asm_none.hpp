// No assembly form of the modular products: Mod (uint.hpp) and the secp256k1 field
// (secp_field.hpp) use their portable code, which gives the same values. Included through
// uint_asm.hpp only.
#pragma once

#include <cstdint>

namespace kyv::detail::uint_asm {

inline constexpr bool available = false;

// Declared so that Mod's discarded branch names them; never defined, never called.
template <Path P, std::uint64_t C, bool Canonical = true>
[[nodiscard]] UInt<4> mul4(const UInt<4>& a, const UInt<4>& b);
template <Path P, std::uint64_t C, bool Canonical = true>
[[nodiscard]] UInt<4> sqr4(const UInt<4>& a);
template <Path P, std::uint64_t C>
[[nodiscard]] UInt<1> mul1_congruent(const UInt<1>& a, const UInt<1>& b);
template <Path P, std::uint64_t C>
[[nodiscard]] UInt<2> mul2_congruent(const UInt<2>& a, const UInt<2>& b);
template <Path P, std::uint64_t C>
[[nodiscard]] UInt<2> sqr2_congruent(const UInt<2>& a);

}  // namespace kyv::detail::uint_asm
