#pragma once
// A table window's code, as the tuning file stores it and the messages name it: below 100 a
// uniform window of that many bits; from 100 on a signed-digit window of code - 100 bits.
// Every 32-bit value is a code; only some have a digit plan (tuning::rows) and a kernel.
//
// A plain value: any thread may copy and compare it.

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tuning {

class WindowCode {
 public:
  // Code 0, which stands for no window (it has no digit plan).
  constexpr WindowCode() noexcept = default;
  constexpr explicit WindowCode(std::uint32_t code) noexcept : code_(code) {}

  // The uniform window of `bits` bits; none from 100 bits on, where the code means another
  // family.
  [[nodiscard]] static constexpr std::optional<WindowCode> uniform(std::uint32_t bits) noexcept {
    if (bits >= SIGNED_BASE) {
      return std::nullopt;
    }
    return WindowCode{bits};
  }
  // The signed-digit window of `bits` bits; none when its code would not fit 32 bits.
  [[nodiscard]] static constexpr std::optional<WindowCode> signed_digit(
      std::uint32_t bits) noexcept {
    if (bits > std::numeric_limits<std::uint32_t>::max() - SIGNED_BASE) {
      return std::nullopt;
    }
    return WindowCode{SIGNED_BASE + bits};
  }

  // The code as stored: 16, 117.
  [[nodiscard]] constexpr std::uint32_t code() const noexcept { return code_; }
  // Whether it is of the signed-digit family, whose kernels try 16 nonces per thread.
  [[nodiscard]] constexpr bool signed_digits() const noexcept { return code_ >= SIGNED_BASE; }
  // The window's width in bits: 16 for 16, 17 for 117.
  [[nodiscard]] constexpr std::uint32_t bits() const noexcept {
    return signed_digits() ? code_ - SIGNED_BASE : code_;
  }

  // Codes compare as the stored numbers.
  friend constexpr auto operator<=>(WindowCode, WindowCode) noexcept = default;

 private:
  static constexpr std::uint32_t SIGNED_BASE = 100;
  std::uint32_t code_ = 0;
};

// The window's name in messages: the code in decimal for a uniform window ("16"), "s" and the
// bits for a signed-digit one ("s17").
[[nodiscard]] std::string name(WindowCode window);

}  // namespace tuning
