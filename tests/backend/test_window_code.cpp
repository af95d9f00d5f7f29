// Window codes as values: what each code says at the family edges and the 32-bit ends, how
// the named constructions round-trip, and how codes compare.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tuning/window_code.hpp"

namespace {

using tuning::WindowCode;

constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();

TEST(WindowCode, QueriesOfEachFamilyAtItsEdges) {
  struct Case {
    std::uint32_t code;
    bool signed_digits;
    std::uint32_t bits;
    std::string name;
  };
  // The two families meet between 99 and 100, where the bits fall from 99 back to 0. At the top,
  // MAX is 4294967295, so its bits are 4294967195: the code less 100 with no wrap.
  const std::vector<Case> cases = {
      {0, false, 0, "0"},     {1, false, 1, "1"},
      {16, false, 16, "16"},  {18, false, 18, "18"},
      {99, false, 99, "99"},  {100, true, 0, "s0"},
      {117, true, 17, "s17"}, {124, true, 24, "s24"},
      {199, true, 99, "s99"}, {MAX, true, MAX - 100, "s4294967195"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const WindowCode window{c.code};
    EXPECT_EQ(window.code(), c.code);
    EXPECT_EQ(window.signed_digits(), c.signed_digits);
    EXPECT_EQ(window.bits(), c.bits);
    EXPECT_EQ(tuning::name(window), c.name);
  }
}

TEST(WindowCode, NamedConstructionsGiveTheStoredCodeOrNone) {
  struct Case {
    std::uint32_t bits;
    std::optional<std::uint32_t> uniform;
    std::optional<std::uint32_t> signed_digit;
  };
  // A uniform window stops at 99 bits, because 100 would be read as a signed code. A signed one
  // stops where adding 100 leaves 32 bits: MAX - 100 still gives MAX, while MAX - 99 would wrap to
  // 0 and name a uniform window.
  const std::vector<Case> cases = {
      {0, 0, 100},
      {16, 16, 116},
      {17, 17, 117},
      {99, 99, 199},
      {100, std::nullopt, 200},
      {MAX - 100, std::nullopt, MAX},
      {MAX - 99, std::nullopt, std::nullopt},
      {MAX, std::nullopt, std::nullopt},
  };
  // Turns the result into a plain number or none, so that it can be compared directly with the
  // table.
  const auto stored = [](std::optional<WindowCode> w) -> std::optional<std::uint32_t> {
    if (!w) {
      return std::nullopt;
    }
    return w->code();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto uniform = WindowCode::uniform(c.bits);
    const auto signed_digit = WindowCode::signed_digit(c.bits);
    EXPECT_EQ(stored(uniform), c.uniform);
    EXPECT_EQ(stored(signed_digit), c.signed_digit);
    // What is made answers for what it was made from.
    if (uniform) {
      EXPECT_FALSE(uniform->signed_digits());
      EXPECT_EQ(uniform->bits(), c.bits);
    }
    if (signed_digit) {
      EXPECT_TRUE(signed_digit->signed_digits());
      EXPECT_EQ(signed_digit->bits(), c.bits);
    }
  }
}

TEST(WindowCode, ComparesAsTheStoredCode) {
  // A default code equals 0. The named constructions return optionals, and an empty one equals no
  // code, so the next two lines also prove that a value is there.
  static_assert(WindowCode{} == WindowCode{0});
  static_assert(WindowCode{16} == WindowCode::uniform(16));
  static_assert(WindowCode{117} == WindowCode::signed_digit(17));
  // The same bits in the two families are different windows.
  static_assert(WindowCode::uniform(17) != WindowCode::signed_digit(17));
  // Order follows the stored number and not the bits: s0, stored as 100, comes after 99. Each
  // value is compared with every other in both directions and with itself, where it must be equal
  // and not less.
  const std::vector<std::uint32_t> ascending = {0, 16, 18, 99, 100, 117, 124, MAX};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(testing::Message() << ascending[i] << " against " << ascending[j]);
      const WindowCode a{ascending[i]};
      const WindowCode b{ascending[j]};
      EXPECT_EQ(a == b, i == j);
      EXPECT_EQ(a < b, i < j);
    }
  }
}

}  // namespace
