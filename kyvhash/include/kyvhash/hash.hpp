// KYVHash, the coin's block hash: 32 bytes of any byte string (in mining, an 80-byte header).
//
// Six standard hashes of a domain tag, a per-hash suffix and the input; KYVMix512 of the
// SHA3-512 digest; SHA3-256 of the tag, a final suffix, the KYVMix512 output and the other five
// digests. The first hash of the process builds the tables of tables.hpp (unless
// `kyv::initialize` did already); exceptions of that build propagate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kyv {

using Digest = std::array<std::uint8_t, 32>;

// KYVHash of the `length` bytes at `data`. A null `data` is the empty input when `length` is 0
// and throws std::invalid_argument "Null KYV input" otherwise. Keeps its state on the stack and
// only reads the process-wide tables: any number of threads may call it at once, and once the
// tables exist it allocates nothing, takes no lock and makes no system call.
[[nodiscard]] Digest kyvhash(const std::uint8_t* data, std::uint64_t length);

// KYVHash of out.size() inputs of `length` bytes each, laid end to end at `data`: out[i] is
// `kyvhash(data + i·length, length)`. Groups of four (a CPU mining pass) run KYVMix512 together
// (`detail::mix512_batch`), which costs less than four single hashes; a remainder is hashed
// singly. A null `data` throws std::invalid_argument "Null KYV input" unless `length` is 0 or
// `out` is empty; on an exception `out` may be partly written. Otherwise as `kyvhash`.
void kyvhash_many(const std::uint8_t* data, std::uint64_t length, std::span<Digest> out);

// Streaming KYVHash: construct, `update` any number of times, `finish` once; the result equals
// `kyvhash` of all updated bytes concatenated. Move-only; owns one heap state (none after being
// moved from). One object belongs to one thread at a time; distinct objects are independent.
class Hash {
 public:
  // Allocates the state and starts the six hashers; std::bad_alloc propagates.
  Hash();
  Hash(Hash&& other) noexcept;
  // Takes over the other's state and frees the one held before; self-assignment keeps it.
  Hash& operator=(Hash&& other) noexcept;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  ~Hash();

  // Feeds `length` bytes. Throws std::logic_error "KYVHash state already finished or moved" when
  // finished or moved from, then std::invalid_argument "Null KYV input" for a null `data` with a
  // nonzero `length`; either way nothing changes. A zero length changes nothing (any pointer).
  void update(const std::uint8_t* data, std::uint64_t length);

  // Marks the state finished and returns the digest. Throws std::logic_error "KYVHash state
  // already finished or moved" when finished or moved from. A failure of the table build
  // propagates and leaves the object finished. The state stays allocated until destruction or
  // assignment.
  [[nodiscard]] Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail::constants {
// Every hash input starts with the tag (47 bytes, no terminating zero) and a per-hash suffix.
inline constexpr std::string_view tag = "KYVHash-BlockHash-Algorithm/Kyvnetwork-PoW/2026";
static_assert(tag.size() == 47);
// The suffixes of SHA3-512, SHA3-384, SHA-512, RIPEMD-160, BLAKE2s, BLAKE2b and the final
// SHA3-256, in this order.
inline constexpr std::array<std::string_view, 7> suffixes = {
    "/SHA3-512", "/SHA3-384", "/SHA-512", "/RIPEMD-160", "/BLAKE2s", "/BLAKE2b", "/SHA3-256"};
inline constexpr std::array<std::uint8_t, 8> person_s = {0x0a, 0x20, 0xe8, 0x11,
                                                         0x61, 0x09, 0x08, 0xba};
inline constexpr std::array<std::uint8_t, 16> person_b = {
    0x1e, 0x80, 0xf2, 0xfd, 0xdc, 0x58, 0x18, 0xd6, 0xfe, 0x9b, 0x58, 0x1e, 0x3b, 0xd4, 0x93, 0x0b};
}  // namespace detail::constants

// 64 lowercase hexadecimal digits, two per byte in byte order, the high nibble first.
[[nodiscard]] std::string hex(const Digest& digest);

}  // namespace kyv
