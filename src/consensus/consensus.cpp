#include "consensus/consensus.hpp"

#include <cmath>
#include <limits>

#include "platform/sha256.hpp"

namespace consensus {

Hash sha256d(std::span<const std::uint8_t> data) noexcept {
  const Hash first = platform::sha256(data);
  return platform::sha256(first);
}

bool hash_meets_target(const Hash& hash, const Target& target) noexcept {
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t h = hash[31 - i];
    const std::uint8_t t = target[i];
    if (h != t) {
      return h < t;
    }
  }
  return true;
}

std::optional<Target> target_from_bits(std::uint32_t nbits) noexcept {
  const std::uint32_t exponent = nbits >> 24;
  if (exponent >= 33 || (nbits & 0x00800000u) != 0) {
    return std::nullopt;
  }
  const std::uint8_t mantissa[3] = {static_cast<std::uint8_t>(nbits >> 16),
                                    static_cast<std::uint8_t>(nbits >> 8),
                                    static_cast<std::uint8_t>(nbits)};
  Target target{};
  for (std::uint32_t k = 0; k < 3; ++k) {
    // Byte k of the mantissa lands at index 32 - E + k; one that falls off the end must be
    // zero, since dropping a set byte would silently change the target.
    const std::uint32_t index = 32 - exponent + k;
    if (index >= 32) {
      if (mantissa[k] != 0) {
        return std::nullopt;
      }
      continue;
    }
    target[index] = mantissa[k];
  }
  return target;
}

double difficulty_of_bits(std::uint32_t nbits) noexcept {
  const auto target = target_from_bits(nbits);
  if (!target) {
    return 0.0;
  }
  double value = 0.0;
  for (const std::uint8_t byte : *target) {
    value = value * 256.0 + byte;
  }
  if (value == 0.0) {
    return 0.0;
  }
  return DIFFICULTY_1 / value;
}

Target target_for_difficulty(double difficulty) noexcept {
  using u128 = unsigned __int128;
  double x = difficulty * 2147483648.0;  // 2^31
  if (!(x > 1.0)) {
    x = 1.0;
  }
  u128 divisor;
  if (x > 0x1.fffffffffffffp+127) {
    divisor = ~u128{0};
  } else {
    divisor = static_cast<u128>(x);
  }
  const u128 cap = (u128{1} << 120) - 1;
  if (divisor > cap) {
    divisor = cap;
  }

  // N = 0xFFFF * 2^239, big-endian: 7f ff 80 followed by 29 zero bytes.
  Target numerator{};
  numerator[0] = 0x7f;
  numerator[1] = 0xff;
  numerator[2] = 0x80;

  Target quotient{};
  u128 remainder = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const u128 dividend = (remainder << 8) | numerator[i];
    quotient[i] = static_cast<std::uint8_t>(dividend / divisor);
    remainder = dividend % divisor;
  }
  return quotient;
}

std::optional<std::uint32_t> bip34_height(std::span<const std::uint8_t> c) noexcept {
  if (c.size() < 42) {
    return std::nullopt;
  }
  std::size_t start = 42;
  switch (c[41]) {
    case 0xfd:
      start = 44;
      break;
    case 0xfe:
      start = 46;
      break;
    case 0xff:
      start = 50;
      break;
    default:
      break;
  }
  if (start >= c.size()) {
    return std::nullopt;
  }
  const std::uint8_t op = c[start];
  if (op == 0x00) {
    return 0u;
  }
  if (op >= 0x51 && op <= 0x60) {
    return static_cast<std::uint32_t>(op - 0x50);
  }
  if (op >= 0x01 && op <= 0x04) {
    if (start + op + 1 > c.size()) {
      return std::nullopt;
    }
    if ((c[start + op] & 0x80) != 0) {
      return std::nullopt;  // a negative script number is no height
    }
    std::uint32_t height = 0;
    for (std::size_t k = op; k > 0; --k) {
      height = (height << 8) | c[start + k];
    }
    return height;
  }
  return std::nullopt;
}

double hash_difficulty(const Hash& hash) noexcept {
  double value = 0.0;
  for (std::size_t i = 32; i > 0; --i) {
    value = value * 256.0 + hash[i - 1];
  }
  if (value == 0.0) {
    return std::numeric_limits<double>::infinity();
  }
  return DIFFICULTY_1 / value;
}

}  // namespace consensus
