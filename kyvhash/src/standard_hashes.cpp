// SHA3, BLAKE2s/BLAKE2b, SHA-512 and RIPEMD-160, straight from their standards.
#include "standard_hashes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "bytes.hpp"

namespace kyv::standard {
namespace {

using detail::load_be64;
using detail::store_be64;

// Byte order is explicit so the results do not depend on the host.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) {
    x = (x << 8) | p[i];
  }
  return x;
}
std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
template <class Word>
void store_le(std::uint8_t* p, Word x) {
  for (std::size_t i = 0; i < sizeof(Word); ++i) {
    p[i] = static_cast<std::uint8_t>(x >> (8 * i));
  }
}

// --- Keccak-f[1600] ---------------------------------------------------------------------------

constexpr std::array<std::uint64_t, 24> iota = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// The rho rotations and pi lane order, walked as one cycle through the 24 lanes after lane 1.
constexpr std::array<int, 24> keccak_rotation = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                                 27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> keccak_lane = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                             15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// --- BLAKE2 -----------------------------------------------------------------------------------

constexpr std::uint8_t sigma[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                        {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                        {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                        {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                        {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                        {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                        {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                        {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                        {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                        {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// The initial values (those of SHA-256 and SHA-512), the rotations of G, the round count.
template <class Word>
struct Blake2Params;
template <>
struct Blake2Params<std::uint32_t> {
  static constexpr std::array<std::uint32_t, 8> iv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                                      0xa54ff53a, 0x510e527f, 0x9b05688c,
                                                      0x1f83d9ab, 0x5be0cd19};
  static constexpr int r1 = 16, r2 = 12, r3 = 8, r4 = 7;
  static constexpr int rounds = 10;
};
template <>
struct Blake2Params<std::uint64_t> {
  static constexpr std::array<std::uint64_t, 8> iv = {
      0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
      0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  static constexpr int r1 = 32, r2 = 24, r3 = 16, r4 = 63;
  static constexpr int rounds = 12;
};

template <class Word>
Word load_word(const std::uint8_t* p) {
  if constexpr (sizeof(Word) == 4) {
    return load_le32(p);
  } else {
    return load_le64(p);
  }
}

// --- SHA-512 ----------------------------------------------------------------------------------

constexpr std::array<std::uint64_t, 80> sha512_round = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// --- RIPEMD-160 -------------------------------------------------------------------------------

// Rows: the left line, then the right line; 80 steps each.
constexpr std::uint8_t ripemd_word[2][80] = {
    {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
     10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
     2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
     14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13},
    {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
     0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
     11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
     9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11}};
constexpr std::uint8_t ripemd_rotation[2][80] = {
    {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
     11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
     14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
     8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6},
    {8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
     12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
     12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
     12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11}};
constexpr std::uint32_t ripemd_constant[2][5] = {
    {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e},
    {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000}};

// The five boolean functions; the left line uses them in order 0..4, the right in 4..0.
std::uint32_t ripemd_f(int group, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  switch (group) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    case 3:
      return (x & z) | (y & ~z);
    default:
      return x ^ (y | ~z);
  }
}

}  // namespace

// === Sha3 =====================================================================================

Sha3::Sha3(unsigned bits) {
  if (bits != 224 && bits != 256 && bits != 384 && bits != 512) {
    throw std::invalid_argument("SHA3 output size");
  }
  output_bytes_ = bits / 8;
  rate_ = 200 - 2 * output_bytes_;
}

void Sha3::permute() {
  // Works on a local copy so the lanes stay in registers; the loops unroll completely.
  std::array<std::uint64_t, 25> a = lanes_;
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) {
        a[y + x] ^= d;
      }
    }
    std::uint64_t carried = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      const int j = keccak_lane[i];
      const std::uint64_t next = a[j];
      a[j] = std::rotl(carried, keccak_rotation[i]);
      carried = next;
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      const std::uint64_t r[5] = {a[y], a[y + 1], a[y + 2], a[y + 3], a[y + 4]};
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        a[y + x] = r[x] ^ (~r[(x + 1) % 5] & r[(x + 2) % 5]);
      }
    }
    a[0] ^= iota[round];
  }
  lanes_ = a;
}

void Sha3::update(const std::uint8_t* data, std::uint64_t length) {
  while (length > 0) {
    if (position_ % 8 == 0 && length >= 8) {
      // Whole lanes up to the end of the block.
      while (length >= 8 && position_ < rate_) {
        lanes_[position_ / 8] ^= load_le64(data);
        position_ += 8;
        data += 8;
        length -= 8;
      }
    } else {
      lanes_[position_ / 8] ^= static_cast<std::uint64_t>(*data) << (8 * (position_ % 8));
      ++position_;
      ++data;
      --length;
    }
    if (position_ == rate_) {
      permute();
      position_ = 0;
    }
  }
}

void Sha3::finish(std::uint8_t* out) {
  lanes_[position_ / 8] ^= std::uint64_t{0x06} << (8 * (position_ % 8));
  lanes_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  permute();
  for (std::uint32_t i = 0; i < output_bytes_; ++i) {
    out[i] = static_cast<std::uint8_t>(lanes_[i / 8] >> (8 * (i % 8)));
  }
}

// === Blake2 ===================================================================================

template <class Word>
Blake2<Word>::Blake2(const Personalization& personalization) : h_(Blake2Params<Word>::iv) {
  // Parameter block word 0: digest length, key length 0, fanout 1, depth 1; all else zero
  // except the personalization in the last two words.
  h_[0] ^= Word{0x01010000} ^ static_cast<Word>(digest_size);
  h_[6] ^= load_word<Word>(personalization.data());
  h_[7] ^= load_word<Word>(personalization.data() + sizeof(Word));
}

template <class Word>
void Blake2<Word>::compress(bool last) {
  using P = Blake2Params<Word>;
  counter_[0] += static_cast<Word>(fill_);
  if (counter_[0] < static_cast<Word>(fill_)) {
    ++counter_[1];
  }
  Word m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = load_word<Word>(buffer_.data() + i * sizeof(Word));
  }
  Word v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = P::iv[i];
  }
  v[12] ^= counter_[0];
  v[13] ^= counter_[1];
  if (last) {
    v[14] = ~v[14];
  }
  auto g = [&v](int a, int b, int c, int d, Word x, Word y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(static_cast<Word>(v[d] ^ v[a]), P::r1);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(static_cast<Word>(v[b] ^ v[c]), P::r2);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(static_cast<Word>(v[d] ^ v[a]), P::r3);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(static_cast<Word>(v[b] ^ v[c]), P::r4);
  };
  for (int round = 0; round < P::rounds; ++round) {
    const std::uint8_t* s = sigma[round % 10];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    h_[i] ^= v[i] ^ v[i + 8];
  }
}

template <class Word>
void Blake2<Word>::update(const std::uint8_t* data, std::uint64_t length) {
  // A full buffer waits until more data arrives: the last block needs the finalization flag.
  while (length > 0) {
    if (fill_ == block_size) {
      compress(false);
      fill_ = 0;
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_size - fill_, length));
    std::memcpy(buffer_.data() + fill_, data, take);
    fill_ += take;
    data += take;
    length -= take;
  }
}

template <class Word>
typename Blake2<Word>::Digest Blake2<Word>::finish() {
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(fill_), buffer_.end(), 0);
  compress(true);
  Digest out;
  for (int i = 0; i < 8; ++i) {
    store_le(out.data() + i * sizeof(Word), h_[i]);
  }
  return out;
}

template class Blake2<std::uint32_t>;
template class Blake2<std::uint64_t>;

// === Sha512 ===================================================================================

Sha512::Sha512()
    : h_{0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
         0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179} {}

void Sha512::compress(const std::uint8_t* block) {
  std::uint64_t w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = load_be64(block + 8 * t);
  }
  for (int t = 16; t < 80; ++t) {
    const std::uint64_t s0 = std::rotr(w[t - 15], 1) ^ std::rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const std::uint64_t s1 = std::rotr(w[t - 2], 19) ^ std::rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint64_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
  std::uint64_t e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int t = 0; t < 80; ++t) {
    const std::uint64_t big1 = std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41);
    const std::uint64_t ch = (e & f) ^ (~e & g);
    const std::uint64_t t1 = h + big1 + ch + sha512_round[t] + w[t];
    const std::uint64_t big0 = std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39);
    const std::uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint64_t t2 = big0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha512::update(const std::uint8_t* data, std::uint64_t length) {
  // The bit length must fit 128 bits, so the byte count stays below 2^125.
  const std::uint64_t low = count_low_ + length;
  const std::uint64_t high = count_high_ + (low < count_low_ ? 1 : 0);
  if (high >= (std::uint64_t{1} << 61)) {
    throw std::length_error("SHA512 length exceeds the hash's limit");
  }
  count_low_ = low;
  count_high_ = high;
  if (length == 0) {
    return;
  }

  if (fill_ > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(128 - fill_, length));
    std::memcpy(buffer_.data() + fill_, data, take);
    fill_ += take;
    data += take;
    length -= take;
    if (fill_ < 128) {
      return;
    }
    compress(buffer_.data());
    fill_ = 0;
  }
  for (; length >= 128; data += 128, length -= 128) {
    compress(data);
  }
  if (length > 0) {
    std::memcpy(buffer_.data(), data, static_cast<std::size_t>(length));
    fill_ = static_cast<std::size_t>(length);
  }
}

Sha512::Digest Sha512::finish() {
  buffer_[fill_++] = 0x80;
  if (fill_ > 112) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(fill_), buffer_.end(), 0);
    compress(buffer_.data());
    fill_ = 0;
  }
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(fill_), buffer_.begin() + 112, 0);
  store_be64(buffer_.data() + 112, (count_high_ << 3) | (count_low_ >> 61));
  store_be64(buffer_.data() + 120, count_low_ << 3);
  compress(buffer_.data());
  Digest out;
  for (int i = 0; i < 8; ++i) {
    store_be64(out.data() + 8 * i, h_[i]);
  }
  return out;
}

// === Ripemd160 ================================================================================

Ripemd160::Ripemd160() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Ripemd160::compress(const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = load_le32(block + 4 * i);
  }
  std::uint32_t line[2][5];
  for (int side = 0; side < 2; ++side) {
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int j = 0; j < 80; ++j) {
      const int group = j / 16;
      const int f = side == 0 ? group : 4 - group;
      const std::uint32_t t = std::rotl(a + ripemd_f(f, b, c, d) + x[ripemd_word[side][j]] +
                                            ripemd_constant[side][group],
                                        ripemd_rotation[side][j]) +
                              e;
      a = e;
      e = d;
      d = std::rotl(c, 10);
      c = b;
      b = t;
    }
    line[side][0] = a;
    line[side][1] = b;
    line[side][2] = c;
    line[side][3] = d;
    line[side][4] = e;
  }
  const std::uint32_t t = h_[1] + line[0][2] + line[1][3];
  h_[1] = h_[2] + line[0][3] + line[1][4];
  h_[2] = h_[3] + line[0][4] + line[1][0];
  h_[3] = h_[4] + line[0][0] + line[1][1];
  h_[4] = h_[0] + line[0][1] + line[1][2];
  h_[0] = t;
}

void Ripemd160::update(const std::uint8_t* data, std::uint64_t length) {
  // The bit length must fit 64 bits.
  constexpr std::uint64_t limit = (std::uint64_t{1} << 61) - 1;
  if (length > limit - count_) {
    throw std::length_error("RIPEMD160 length exceeds the hash's limit");
  }
  count_ += length;
  if (length == 0) {
    return;
  }

  if (fill_ > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(64 - fill_, length));
    std::memcpy(buffer_.data() + fill_, data, take);
    fill_ += take;
    data += take;
    length -= take;
    if (fill_ < 64) {
      return;
    }
    compress(buffer_.data());
    fill_ = 0;
  }
  for (; length >= 64; data += 64, length -= 64) {
    compress(data);
  }
  if (length > 0) {
    std::memcpy(buffer_.data(), data, static_cast<std::size_t>(length));
    fill_ = static_cast<std::size_t>(length);
  }
}

Ripemd160::Digest Ripemd160::finish() {
  buffer_[fill_++] = 0x80;
  if (fill_ > 56) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(fill_), buffer_.end(), 0);
    compress(buffer_.data());
    fill_ = 0;
  }
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(fill_), buffer_.begin() + 56, 0);
  store_le(buffer_.data() + 56, count_ << 3);
  compress(buffer_.data());
  Digest out;
  for (int i = 0; i < 5; ++i) {
    store_le(out.data() + 4 * i, h_[i]);
  }
  return out;
}

}  // namespace kyv::standard
