// Streaming implementations of the standard hashes KYVHash is built from: SHA3 (FIPS 202),
// BLAKE2s and BLAKE2b (RFC 7693, unkeyed, personalised), SHA-512 (FIPS 180-4) and RIPEMD-160.
//
// Every hasher is a plain value with a fixed-size state and no heap memory; copy it to fork a
// running hash. One object is used by one thread at a time. Calling order: construct, any
// number of `update` calls (length 0 changes nothing), one `finish`; the object is not used
// after `finish`. `update` reads exactly `length` bytes at `data` (which may be null only when
// `length` is 0) and keeps no pointer to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kyv::standard {

// SHA3-224/256/384/512. No length limit.
class Sha3 {
 public:
  // `bits` is 224, 256, 384 or 512; anything else throws std::invalid_argument
  // ("SHA3 output size").
  explicit Sha3(unsigned bits);

  void update(const std::uint8_t* data, std::uint64_t length);
  // Writes bits / 8 bytes to `out`.
  void finish(std::uint8_t* out);

 private:
  void permute();  // Keccak-f[1600], 24 rounds

  std::array<std::uint64_t, 25> lanes_{};  // absorbed little-endian
  std::uint32_t rate_;                     // bytes per block: 200 - 2 · output bytes
  std::uint32_t position_ = 0;             // bytes absorbed into the current block
  std::uint32_t output_bytes_;
};

// Unkeyed BLAKE2 with the full digest length and a personalization: BLAKE2s-256 for
// Word = std::uint32_t (10 rounds, 64-byte blocks), BLAKE2b-512 for Word = std::uint64_t
// (12 rounds, 128-byte blocks). No length limit.
template <class Word>
class Blake2 {
  static_assert(sizeof(Word) == 4 || sizeof(Word) == 8);

 public:
  static constexpr std::size_t block_size = 16 * sizeof(Word);
  static constexpr std::size_t digest_size = 8 * sizeof(Word);
  using Personalization = std::array<std::uint8_t, 2 * sizeof(Word)>;
  using Digest = std::array<std::uint8_t, digest_size>;

  explicit Blake2(const Personalization& personalization);

  void update(const std::uint8_t* data, std::uint64_t length);
  [[nodiscard]] Digest finish();

 private:
  // Adds the buffer's fill to the counter, sets the finalization word when `last`, and runs
  // the rounds over the buffer.
  void compress(bool last);

  std::array<Word, 8> h_;
  std::array<std::uint8_t, block_size> buffer_{};
  std::size_t fill_ = 0;
  std::array<Word, 2> counter_{};  // bytes compressed, low word first
};

extern template class Blake2<std::uint32_t>;
extern template class Blake2<std::uint64_t>;

// SHA-512. Throws std::length_error ("SHA512 length exceeds the hash's limit") when the total
// would reach 2^125 bytes.
class Sha512 {
 public:
  using Digest = std::array<std::uint8_t, 64>;

  Sha512();

  void update(const std::uint8_t* data, std::uint64_t length);
  [[nodiscard]] Digest finish();

 private:
  void compress(const std::uint8_t* block);  // one 128-byte block

  std::array<std::uint64_t, 8> h_;
  std::array<std::uint8_t, 128> buffer_{};
  std::size_t fill_ = 0;
  std::uint64_t count_low_ = 0;  // total bytes, 128 bits
  std::uint64_t count_high_ = 0;
};

// RIPEMD-160. Throws std::length_error ("RIPEMD160 length exceeds the hash's limit") when the
// total would exceed 2^61 - 1 bytes; the state is unchanged then.
class Ripemd160 {
 public:
  using Digest = std::array<std::uint8_t, 20>;

  Ripemd160();

  void update(const std::uint8_t* data, std::uint64_t length);
  [[nodiscard]] Digest finish();

 private:
  void compress(const std::uint8_t* block);  // one 64-byte block

  std::array<std::uint32_t, 5> h_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t fill_ = 0;
  std::uint64_t count_ = 0;  // total bytes
};

}  // namespace kyv::standard
