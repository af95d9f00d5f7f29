// Which form of the 4-limb modular products a compilation takes, chosen by file: the x86-64
// assembly (uint_asm_x86_64.hpp) or none (uint_asm_none.hpp). Included by uint.hpp once UInt and
// Path are defined. KYV_UINT_ASM tells the files that pick a form of their own (secp_field.hpp).
#pragma once

// The x86-64 assembly forms of the 4-limb product and squaring need 13 general registers.
// Unoptimised builds, and clang's AddressSanitizer builds (whose checks keep registers of
// their own), do not leave that many free; they use the portable code, which gives the same
// values.
#if defined(__x86_64__) && defined(__OPTIMIZE__)
#define KYV_UINT_ASM 1
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef KYV_UINT_ASM
#endif
#endif
#endif

#if defined(KYV_UINT_ASM)
#include "uint_asm_x86_64.hpp"
#else
#include "uint_asm_none.hpp"
#endif
