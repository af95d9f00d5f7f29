// Hexadecimal text in both directions, and big-endian loads and stores.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/bytes.hpp"
#include "text/hex.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesLowerCaseInByteOrder) {
  EXPECT_EQ(text::hex_lower(Bytes{}), "");
  EXPECT_EQ(text::hex_lower(Bytes{0x00, 0x0a, 0xf0, 0xff}), "000af0ff");
  EXPECT_EQ(text::hex_u32(0), "00000000");
  EXPECT_EQ(text::hex_u32(0x2a), "0000002a");
  EXPECT_EQ(text::hex_u32(0xdeadbeef), "deadbeef");
}

TEST(Hex, DecodesPairsOfEitherCase) {
  const std::pair<std::string, std::optional<Bytes>> cases[] = {
      {"0aFf", Bytes{0x0a, 0xff}}, {"", Bytes{}},        {"abc", std::nullopt},  // odd length
      {"zz", std::nullopt},        {"0 ", std::nullopt}, {"0x", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(text::decode_hex(in), want) << in;
  }
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) {
      b.push_back(static_cast<std::uint8_t>(i));
    }
    return b;
  }();
  EXPECT_EQ(text::decode_hex(text::hex_lower(all)), all);
}

TEST(Hex, ParsesUnsigned32) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"20000800", 0x20000800u},     {"1D00FFFF", 0x1d00ffffu}, {"+5f5e1000", 0x5f5e1000u},
      {"000020000800", 0x20000800u}, {"ffffffff", 0xffffffffu}, {"0", 0u},
      {"100000000", std::nullopt},   {"", std::nullopt},        {"+", std::nullopt},
      {"0x10", std::nullopt},        {"-1", std::nullopt},      {"12 3", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::parse_hex_u32(c.text), c.want) << c.text;
  }
}

TEST(BigEndian, MostSignificantByteFirst) {
  const std::array<std::uint8_t, 8> bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(text::load_be32(bytes.data()), 0x01234567u);
  EXPECT_EQ(text::load_be32(bytes.data() + 4), 0x89abcdefu);
  EXPECT_EQ(text::load_be64(bytes.data()), 0x0123456789abcdefULL);

  std::array<std::uint8_t, 8> out{};
  text::store_be64(out.data(), 0x0123456789abcdefULL);
  EXPECT_EQ(out, bytes);
  text::store_be32(out.data() + 2, 0xfedcba98u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0x01, 0x23, 0xfe, 0xdc, 0xba, 0x98, 0xcd, 0xef}));
  static_assert(text::load_be32(std::array<std::uint8_t, 4>{0, 0, 1, 0}.data()) == 256);
}

}  // namespace
