// KYVHash and its streaming form. The one-shot function and the streaming state share the six
// running hashers (`Hashers`); only where they live differs: on the stack for `kyvhash`, on the
// heap for `Hash`.
#include "kyvhash/hash.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mix.hpp"
#include "standard_hashes.hpp"

namespace kyv {
namespace {

using detail::constants::person_b;
using detail::constants::person_s;
using detail::constants::suffixes;
using detail::constants::tag;

template <class Hasher>
void feed(Hasher& h, std::string_view text) {
  h.update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

template <class Hasher>
Hasher started(Hasher h, std::string_view suffix) {
  feed(h, tag);
  feed(h, suffix);
  return h;
}

// The six running hashers, each already fed the tag and its suffix.
struct Hashers {
  standard::Sha3 sha3_512 = started(standard::Sha3(512), suffixes[0]);
  standard::Sha3 sha3_384 = started(standard::Sha3(384), suffixes[1]);
  standard::Sha512 sha512 = started(standard::Sha512(), suffixes[2]);
  standard::Ripemd160 ripemd160 = started(standard::Ripemd160(), suffixes[3]);
  standard::Blake2<std::uint32_t> blake2s =
      started(standard::Blake2<std::uint32_t>(person_s), suffixes[4]);
  standard::Blake2<std::uint64_t> blake2b =
      started(standard::Blake2<std::uint64_t>(person_b), suffixes[5]);

  void update(const std::uint8_t* data, std::uint64_t length) {
    sha3_512.update(data, length);
    sha3_384.update(data, length);
    sha512.update(data, length);
    ripemd160.update(data, length);
    blake2s.update(data, length);
    blake2b.update(data, length);
  }

  // The six digests; KYVMix512 of `p` is still to come.
  struct Digests {
    std::array<std::uint8_t, 64> p;
    std::array<std::uint8_t, 48> s384;
    std::array<std::uint8_t, 64> s512;
    std::array<std::uint8_t, 20> r160;
    std::array<std::uint8_t, 32> b2s;
    std::array<std::uint8_t, 64> b2b;

    // The final SHA3-256 around x, the KYVMix512 output of p.
    [[nodiscard]] Digest combine(const std::array<std::uint8_t, 32>& x) const {
      standard::Sha3 out = started(standard::Sha3(256), suffixes[6]);
      out.update(s384.data(), s384.size());
      out.update(x.data(), x.size());
      out.update(s512.data(), s512.size());
      out.update(r160.data(), r160.size());
      out.update(b2s.data(), b2s.size());
      out.update(b2b.data(), b2b.size());
      Digest result;
      out.finish(result.data());
      return result;
    }
  };

  Digests digests() {
    Digests d;
    sha3_512.finish(d.p.data());
    sha3_384.finish(d.s384.data());
    d.s512 = sha512.finish();
    d.r160 = ripemd160.finish();
    d.b2s = blake2s.finish();
    d.b2b = blake2b.finish();
    return d;
  }

  Digest finish() {
    const Digests d = digests();
    return d.combine(detail::mix512(d.p.data(), 0));
  }
};

void check_input(const std::uint8_t* data, std::uint64_t length) {
  if (data == nullptr && length != 0) {
    throw std::invalid_argument("Null KYV input");
  }
}

}  // namespace

struct Hash::State {
  Hashers hashers;
  bool finished = false;
};

Digest kyvhash(const std::uint8_t* data, std::uint64_t length) {
  check_input(data, length);
  Hashers h;
  if (length != 0) {
    h.update(data, length);
  }
  return h.finish();
}

void kyvhash_many(const std::uint8_t* data, std::uint64_t length, std::span<Digest> out) {
  if (out.empty()) {
    return;
  }
  check_input(data, length);
  auto input = [&](std::size_t i) { return data == nullptr ? data : data + i * length; };
  constexpr std::size_t batch = detail::mix_batch;
  std::size_t i = 0;
  for (; i + batch <= out.size(); i += batch) {
    std::array<Hashers::Digests, batch> d;
    std::array<const std::uint8_t*, batch> p;
    for (std::size_t n = 0; n < batch; ++n) {
      Hashers h;
      if (length != 0) {
        h.update(input(i + n), length);
      }
      d[n] = h.digests();
      p[n] = d[n].p.data();
    }
    const auto x = detail::mix512_batch(p, 0);
    for (std::size_t n = 0; n < batch; ++n) {
      out[i + n] = d[n].combine(x[n]);
    }
  }
  for (; i < out.size(); ++i) {
    out[i] = kyvhash(input(i), length);
  }
}

Hash::Hash() : state_(std::make_unique<State>()) {}
Hash::Hash(Hash&& other) noexcept = default;
Hash& Hash::operator=(Hash&& other) noexcept = default;
Hash::~Hash() = default;

namespace {
[[noreturn]] void not_active() {
  throw std::logic_error("KYVHash state already finished or moved");
}
}  // namespace

void Hash::update(const std::uint8_t* data, std::uint64_t length) {
  if (!state_ || state_->finished) {
    not_active();
  }
  check_input(data, length);
  if (length != 0) {
    state_->hashers.update(data, length);
  }
}

Digest Hash::finish() {
  if (!state_ || state_->finished) {
    not_active();
  }
  state_->finished = true;
  return state_->hashers.finish();
}

std::string hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    s[2 * i] = digits[digest[i] >> 4];
    s[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return s;
}

}  // namespace kyv
