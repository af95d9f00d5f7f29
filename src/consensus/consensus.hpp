#pragma once
// Bitcoin-style block-header arithmetic shared by the pool client, the workers, the shared state
// and the statistics: double SHA-256, hash-versus-target tests, compact nBits targets and
// difficulties, pool share targets and the coinbase block height.
//
// Byte orders: a `Hash` is read as a little-endian 256-bit number (byte 31 most significant);
// a `Target` is stored big-endian (byte 0 most significant). Every function here is pure,
// allocation-free and callable from any thread, except `KYVHASH`, which may block while the
// proof-of-work tables are built.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace consensus {

using Hash = std::array<std::uint8_t, 32>;
using Target = std::array<std::uint8_t, 32>;
using Header = std::array<std::uint8_t, 80>;

// The difficulty-1 target 0xFFFF * 2^208 as a double.
inline constexpr double DIFFICULTY_1 = 0x1.fffep+223;

// SHA-256 of the SHA-256 digest of `data`, in the digest's usual byte order.
[[nodiscard]] Hash sha256d(std::span<const std::uint8_t> data) noexcept;

// True when `hash` (little-endian) is less than or equal to `target` (big-endian).
[[nodiscard]] bool hash_meets_target(const Hash& hash, const Target& target) noexcept;

// The network target of a compact nBits value; nothing when the sign bit is set, the exponent
// exceeds 32 or a non-zero mantissa byte would fall below the target's last byte. A zero
// target is returned as such.
[[nodiscard]] std::optional<Target> target_from_bits(std::uint32_t nbits) noexcept;

// The network difficulty of nBits; 0.0 when nBits is invalid or gives a zero target.
[[nodiscard]] double difficulty_of_bits(std::uint32_t nbits) noexcept;

// The share target of a pool difficulty: the difficulty-1 target divided by the difficulty
// resolved to multiples of 2^-31 (truncated, so never harder than the exact quotient). Values
// up to 2^-31, zero, negatives and NaN give the easiest target; huge values are capped.
[[nodiscard]] Target target_for_difficulty(double difficulty) noexcept;

// The block height pushed at the start of the coinbase input script of `coinb1` (the first
// coinbase part); nothing when the script does not start with a height.
[[nodiscard]] std::optional<std::uint32_t> bip34_height(
    std::span<const std::uint8_t> coinb1) noexcept;

// Share difficulty of a hash: DIFFICULTY_1 divided by the hash read as a little-endian number;
// a zero hash gives positive infinity.
[[nodiscard]] double hash_difficulty(const Hash& hash) noexcept;

// The CPU reference KYVHash of one 80-byte header. Waits while another thread builds the
// library's tables; when the tables failed to build or verify, the calling thread ends with a
// fatal error carrying the library's failure text. It never returns a wrong digest.
[[nodiscard]] Hash kyvhash_reference(const Header& header);

// The reference hash of each of headers.size() headers into out (the same size), as
// `kyvhash_reference` of each; four at a time cost less than four single calls.
void kyvhash_reference_many(std::span<const Header> headers, std::span<Hash> out);

// The reference hash as a plain function value that callers store and call.
using ReferenceHash = Hash (*)(const Header&);
inline constexpr ReferenceHash KYVHASH = &kyvhash_reference;

}  // namespace consensus
