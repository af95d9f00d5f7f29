// KYVFold, its block function, and KYVMix of any length.
#include "fold.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "bytes.hpp"
#include "mix.hpp"

namespace kyv::detail {
namespace {

using U4 = UInt<4>;
using U8 = UInt<8>;

constexpr std::size_t block_size = 64;

// 64 bytes as one 512-bit big-endian integer (byte 0 most significant).
U8 load_be512(const std::uint8_t* p) {
  U8 r{};
  for (std::size_t limb = 0; limb < 8; ++limb) {
    r.v[7 - limb] = load_be64(p + 8 * limb);
  }
  return r;
}

void store_be256(std::uint8_t* p, const U4& x) {
  for (std::size_t limb = 0; limb < 4; ++limb) {
    store_be64(p + 8 * limb, x.v[3 - limb]);
  }
}

U4 low_half(const U8& x) {
  return U4{{x.v[0], x.v[1], x.v[2], x.v[3]}};
}

U4 high_half(const U8& x) {
  return U4{{x.v[4], x.v[5], x.v[6], x.v[7]}};
}

U8 join(const U4& high, const U4& low) {
  return U8{{low.v[0], low.v[1], low.v[2], low.v[3], high.v[0], high.v[1], high.v[2], high.v[3]}};
}

// Bit 509 of the byte count: the bit count would no longer fit 512 bits.
constexpr std::uint64_t count_limit_bit = std::uint64_t{1} << 61;

}  // namespace

const Pow512& fold_power() {
  static const Pow512 table(constants::g512);
  return table;
}

Fold::Fold()
    : x(join(constants::fold_b, constants::fold_a)),
      y(join(constants::fold_a, constants::fold_b)),
      count{},
      buffer{},
      buffered(0) {}

namespace {

// The 64 rounds of a block on P, Q, R and S (here t), with the modular products of `Products`.
template <Path Products>
void rounds(U4& p, U4& q, U4& r, U4& t) {
  const Pow256& pow256 = tables().pow256;
  const CurveTable& g = generator_table();
  for (int round = 0; round < 64; ++round) {
    const auto [tq, tp] = pow256.pair<Products>(q, p);
    const U4 p1 = tq + beta(p);
    const U4 q1 = tp + beta(q);
    const U4 k1 = exp256.operator()<Products>(t) + beta(r);
    const U4 k2 = pow256.operator()<Products>(r) + beta(t) + q1;
    const U4 k3 = r + t + p1;
    const Point a = g(k1);
    const Point b = g(k2);
    const Point c = g(k3);
    const U4 r1 = beta(k2) + gamma(a.y, k1) + ch(b.y, k1, r) + k3;
    const U4 s1 = ch(c.y, a.x, b.y) + maj(a.y, k2, b.x) + Sig1(b.y) + sig0(b.x) + c.x + k1 + r1;
    p = p1;
    q = q1;
    r = r1;
    t = s1;
  }
}

}  // namespace

void Fold::block(const std::uint8_t* in) {
  const U8 m = load_be512(in);
  x = fold_power()(x) + ror(x, 237);
  const U8 f = exp512(x ^ m);
  const U8 s = f + ror(m, 221);
  const U8 u = join(low_half(s), high_half(s)) ^ y;

  U4 p = high_half(x);
  U4 q = low_half(x);
  U4 r = high_half(u);
  U4 t = low_half(u);  // S of the round description
  if (scalar_path(best_path()) == Path::bmi2_adx) {
    rounds<Path::bmi2_adx>(p, q, r, t);
  } else {
    rounds<Path::baseline>(p, q, r, t);
  }
  x = join(p, q);
  // Two separate 256-bit additions: no carry from the low half into the high half.
  y = join(high_half(y) + r, low_half(y) + t);
}

void Fold::absorb(const std::uint8_t* data, std::uint64_t length) {
  U8 total = count + U8{{length}};
  if (total.v[7] >= count_limit_bit || total < count) {
    throw std::length_error("KYVFold input exceeds 512-bit bit count");
  }
  count = total;
  if (buffered != 0) {
    const std::uint64_t take = std::min<std::uint64_t>(length, block_size - buffered);
    std::memcpy(buffer.data() + buffered, data, take);
    buffered += take;
    data += take;
    length -= take;
    if (buffered < block_size) {
      return;
    }
    block(buffer.data());
    buffered = 0;
  }
  for (; length >= block_size; data += block_size, length -= block_size) {
    block(data);
  }
  if (length != 0) {
    std::memcpy(buffer.data(), data, length);
    buffered = length;
  }
}

std::array<std::uint8_t, 64> Fold::finish() {
  std::array<std::uint8_t, 64> last{};
  std::memcpy(last.data(), buffer.data(), buffered);
  last[buffered] = 0x80;
  block(last.data());

  // The length block: count · 8 modulo 2^512, big-endian.
  U8 bits{};
  for (std::size_t i = 0; i < 8; ++i) {
    bits.v[i] = (count.v[i] << 3) | (i == 0 ? 0 : count.v[i - 1] >> 61);
  }
  std::array<std::uint8_t, 64> length_block{};
  store_be256(length_block.data(), high_half(bits));
  store_be256(length_block.data() + 32, low_half(bits));
  block(length_block.data());

  std::array<std::uint8_t, 64> out{};
  store_be256(out.data(), low_half(y));
  store_be256(out.data() + 32, beta(high_half(y)));
  return out;
}

}  // namespace kyv::detail

namespace kyv {

std::array<std::uint8_t, 64> kyvfold(const std::uint8_t* data, std::uint64_t length) {
  if (data == nullptr && length != 0) {
    throw std::invalid_argument("Null KYV input");
  }
  detail::Fold fold;
  if (length != 0) {
    fold.absorb(data, length);
  }
  return fold.finish();
}

std::array<std::uint8_t, 32> kyvmix512(const std::uint8_t* data) {
  if (data == nullptr) {
    throw std::invalid_argument("kyvmix512 requires 64 input bytes");
  }
  return detail::mix512(data, 0);
}

std::array<std::uint8_t, 32> kyvmix(const std::uint8_t* data, std::uint64_t length) {
  if (length == 64) {
    return kyvmix512(data);
  }
  const auto folded = kyvfold(data, length);
  return detail::mix512(folded.data(), 1);
}

struct Mix::State {
  std::array<std::uint8_t, 64> head{};
  std::uint64_t head_length = 0;
  std::unique_ptr<detail::Fold> fold;
  bool finished = false;
};

Mix::Mix() : state_(std::make_unique<State>()) {}
Mix::Mix(Mix&& other) noexcept = default;
Mix& Mix::operator=(Mix&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
  }
  return *this;
}
Mix::~Mix() = default;

namespace {
[[noreturn]] void finished_or_moved() {
  throw std::logic_error("KYVMix state already finished or moved");
}
}  // namespace

void Mix::update(const std::uint8_t* data, std::uint64_t length) {
  if (!state_ || state_->finished) {
    finished_or_moved();
  }
  if (length == 0) {
    return;
  }
  if (data == nullptr) {
    throw std::invalid_argument("Null KYV input");
  }
  State& s = *state_;
  if (!s.fold) {
    if (length <= s.head.size() - s.head_length) {
      std::memcpy(s.head.data() + s.head_length, data, length);
      s.head_length += length;
      return;
    }
    // The new fold takes the state's place only once it holds every byte: if its first block
    // throws (a failed table build), the bytes accepted so far stay in `head` as they were, and
    // a later call can go on from there.
    auto fold = std::make_unique<detail::Fold>();
    fold->absorb(s.head.data(), s.head_length);
    fold->absorb(data, length);
    s.fold = std::move(fold);
    return;
  }
  s.fold->absorb(data, length);
}

std::array<std::uint8_t, 32> Mix::finish() {
  if (!state_ || state_->finished) {
    finished_or_moved();
  }
  State& s = *state_;
  s.finished = true;
  if (s.fold) {
    const auto folded = s.fold->finish();
    return detail::mix512(folded.data(), 1);
  }
  if (s.head_length == 64) {
    return detail::mix512(s.head.data(), 0);
  }
  return kyvmix(s.head.data(), s.head_length);
}

}  // namespace kyv
