// KYVFold and KYVMix of any length.
//
// KYVMix512 takes exactly 64 bytes. An input of any other length is first compressed to 64 bytes
// by KYVFold, a Merkle–Damgård construction over 64-byte blocks with a 1,024-bit chaining state,
// 0x80 padding and a final block holding the length in bits, and the result goes to KYVMix512
// with `folded` = 1. KYVHash never folds; this is library interface for other users.
//
// The block function reads the process-wide tables (`tables()`, the generator table and the
// 512-bit power table `fold_power`), building each on first use; their exceptions propagate.
// Independent inputs may be folded on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "tables.hpp"
#include "uint.hpp"

namespace kyv::detail {

namespace constants {
inline constexpr UInt<8> g512 = from_hex<8>(
    "53497ce4119b75481105f57628434a02009d13b190acc452bed0dfc44e520eb9"
    "a5918b928ccc97d7be6e5acae5e8ef1f0dac8fb97c4e6e4fa324ca905649b637");
// The initial chaining value: x = (B, A) and y = (A, B) as (high half, low half).
inline constexpr UInt<4> fold_a =
    from_hex<4>("43662f6ece8bd304cf0fce8246d6eae3f39893a3792ff58b6e17a9112a37c2ea");
inline constexpr UInt<4> fold_b =
    from_hex<4>("a95819219c9b53f0490a4776581c49da51ce6a3ee49bb15b53ce983ff5bf9719");
}  // namespace constants

using Pow512 = FixedPower<Mod<8, 38117>>;

// The table of g512 modulo 2^512 − 38117 (1 MiB of static storage), built on first use
// (thread-safe) and kept until process exit.
[[nodiscard]] const Pow512& fold_power();

// The KYVFold state. Belongs to one thread at a time.
struct Fold {
  UInt<8> x;
  UInt<8> y;
  UInt<8> count;  // bytes absorbed; stays below 2^509 so the bit count fits 512 bits
  std::array<std::uint8_t, 64> buffer;
  std::uint64_t buffered;  // bytes of `buffer` in use, 0 … 63

  // The initial state, nothing absorbed.
  Fold();

  // One compression step over the 64 bytes at `block`; updates `x` and `y` only. If a table
  // build or a curve multiplication throws, `x` already holds the table-power step and `y` is
  // unchanged.
  void block(const std::uint8_t* block);

  // Appends `length` bytes (the caller checks the pointer). Throws std::length_error "KYVFold
  // input exceeds 512-bit bit count" and changes nothing when the total would reach 2^509.
  void absorb(const std::uint8_t* data, std::uint64_t length);

  // Pads, applies the length block and returns the 64-byte KYVFold result. Leaves the state
  // spent: call once.
  [[nodiscard]] std::array<std::uint8_t, 64> finish();
};

}  // namespace kyv::detail

namespace kyv {

// KYVFold of `length` bytes at `data`: 64 bytes. A null `data` is the empty input when `length`
// is 0 and throws std::invalid_argument "Null KYV input" otherwise.
[[nodiscard]] std::array<std::uint8_t, 64> kyvfold(const std::uint8_t* data, std::uint64_t length);

// KYVMix of any length: 64 bytes go to KYVMix512 directly (a null `data` then throws
// std::invalid_argument "kyvmix512 requires 64 input bytes"); any other length is folded first.
// A null `data` with another nonzero length throws "Null KYV input".
[[nodiscard]] std::array<std::uint8_t, 32> kyvmix(const std::uint8_t* data, std::uint64_t length);

// KYVMix512 of the 64 bytes at `data`; a null `data` throws std::invalid_argument "kyvmix512
// requires 64 input bytes".
[[nodiscard]] std::array<std::uint8_t, 32> kyvmix512(const std::uint8_t* data);

// Streaming KYVMix: `update` any number of times, `finish` once; the result equals `kyvmix` of
// the concatenation of all updated bytes, however they were split. Move-only; owns one heap state
// (none after being moved from). One object belongs to one thread at a time.
class Mix {
 public:
  // Allocates an empty state; std::bad_alloc propagates.
  Mix();
  Mix(Mix&& other) noexcept;
  // Takes over the other's state and frees the one held before; self-assignment keeps it.
  Mix& operator=(Mix&& other) noexcept;
  Mix(const Mix&) = delete;
  Mix& operator=(const Mix&) = delete;
  ~Mix();

  // Absorbs `length` bytes. Throws std::logic_error "KYVMix state already finished or moved"
  // when finished or moved from; a zero length then changes nothing (any pointer); a null `data`
  // with a nonzero length throws std::invalid_argument "Null KYV input"; a total length reaching
  // 2^509 bytes throws std::length_error "KYVFold input exceeds 512-bit bit count". Exceptions
  // of a block (table builds) propagate.
  void update(const std::uint8_t* data, std::uint64_t length);

  // The KYVMix of everything absorbed; afterwards the object accepts nothing more. Throws
  // std::logic_error "KYVMix state already finished or moved" when finished or moved from.
  [[nodiscard]] std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kyv
