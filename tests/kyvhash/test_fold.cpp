// KYVFold, KYVMix of any length and the streaming KYVMix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fold.hpp"
#include "mix.hpp"
#include "support/expect_throw.hpp"
#include "support/hex.hpp"

namespace {

using testing_support::expect_throw_text;
using testing_support::to_hex;

using kyv::detail::Fold;
using kyv::detail::UInt;

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::vector<std::uint8_t> sequence(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return v;
}

constexpr std::string_view fold_empty =
    "03d7c1457867a919e81077925b4e746552bcadbbbd8e420c0aa5882e59f756d3"
    "ca1ac14d8cc675e2e7a9a7cbf63bfe622a58cb33303a640a4bdb6d6691410731";
constexpr std::string_view fold_abc =
    "df453ac5cd49dec4c00b2ee32903304bb804c454999a2c6fe6fc244be0e0ee75"
    "2c100d56b945731a7b26b33c274b819b73ec69755cebf06d425b55662f195b68";
constexpr std::string_view mix_empty =
    "58b90b6407170362fef38cf7e2187cc811e3b1e197fe8a738cb1d8a688a5d0c9";
constexpr std::string_view mix_abc =
    "ada479c273fe328d8fcfecbffca3c5588a56aff9d11ebc0bdff2a96fae1ed280";

TEST(KyvFold, CheckValues) {
  EXPECT_EQ(to_hex(kyv::kyvfold(nullptr, 0)), fold_empty);
  EXPECT_EQ(to_hex(kyv::kyvfold(bytes("abc"), 3)), fold_abc);
}

TEST(KyvMix, CheckValues) {
  EXPECT_EQ(to_hex(kyv::kyvmix(nullptr, 0)), mix_empty);
  EXPECT_EQ(to_hex(kyv::kyvmix(bytes("abc"), 3)), mix_abc);
}

// The result of folding a message by hand: its blocks, the padding block and the length block
// applied to the initial state, then y_lo and beta(y_hi) big-endian.
std::array<std::uint8_t, 64> fold_by_blocks(
    const std::vector<std::array<std::uint8_t, 64>>& blocks) {
  Fold f;
  for (const auto& b : blocks) {
    f.block(b.data());
  }
  std::array<std::uint8_t, 64> out{};
  const UInt<4> lo{{f.y.v[0], f.y.v[1], f.y.v[2], f.y.v[3]}};
  const UInt<4> hi = kyv::detail::beta(UInt<4>{{f.y.v[4], f.y.v[5], f.y.v[6], f.y.v[7]}});
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(lo.v[3 - i / 8] >> (56 - 8 * (i % 8)));
    out[32 + i] = static_cast<std::uint8_t>(hi.v[3 - i / 8] >> (56 - 8 * (i % 8)));
  }
  return out;
}

TEST(KyvFold, PaddingAndLengthBlocks) {
  std::array<std::uint8_t, 64> padding{};
  padding[0] = 0x80;
  const std::array<std::uint8_t, 64> zero_length{};
  // The empty input is exactly two blocks: 0x80 then zeros, and the all-zero length block.
  EXPECT_EQ(fold_by_blocks({padding, zero_length}), kyv::kyvfold(nullptr, 0));

  // 64 bytes: the data block, a whole padding block, and the length 512 (0x0200) in the last two
  // bytes of the length block.
  const auto data = sequence(64);
  std::array<std::uint8_t, 64> data_block{};
  std::copy(data.begin(), data.end(), data_block.begin());
  std::array<std::uint8_t, 64> length_512{};
  length_512[62] = 0x02;
  EXPECT_EQ(fold_by_blocks({data_block, padding, length_512}), kyv::kyvfold(data.data(), 64));

  // 63 bytes: the padding byte is the last of the first block; the length is 504 bits (0x01f8).
  std::array<std::uint8_t, 64> short_block = data_block;
  short_block[63] = 0x80;
  std::array<std::uint8_t, 64> length_504{};
  length_504[62] = 0x01;
  length_504[63] = 0xf8;
  EXPECT_EQ(fold_by_blocks({short_block, length_504}), kyv::kyvfold(data.data(), 63));
}

// The halves of y take two separate 256-bit additions. The empty input's padding block makes
// y_lo wrap, so its check value holds only when that carry is dropped instead of reaching y_hi.
TEST(KyvFold, CheckValueMeetsADroppedCarryOutOfTheLowHalf) {
  using U4 = UInt<4>;
  const auto low = [](const UInt<8>& v) { return U4{{v.v[0], v.v[1], v.v[2], v.v[3]}}; };
  std::array<std::uint8_t, 64> padding{};
  padding[0] = 0x80;
  Fold f;
  const U4 before = low(f.y);
  f.block(padding.data());
  EXPECT_LT(low(f.y), before) << "y_lo no longer wraps here; pick another fixture";
  EXPECT_EQ(fold_by_blocks({padding, {}}), kyv::kyvfold(nullptr, 0));
  EXPECT_EQ(to_hex(kyv::kyvfold(nullptr, 0)), fold_empty);
}

TEST(KyvFold, RejectsNullInputWithLength) {
  expect_throw_text<std::invalid_argument>([] { (void)kyv::kyvfold(nullptr, 1); },
                                           "Null KYV input");
}

TEST(KyvFold, LengthLimit) {
  // The byte count must stay below 2^509 so that the bit count fits in the length block.
  struct Case {
    std::uint64_t top_limb;  // limb 7 of the count; the lower limbs are all ones
    std::uint64_t length;
    bool accepted;
  };
  const Case cases[] = {
      {(std::uint64_t{1} << 61) - 1, 0, true},   // 2^509 − 1 bytes, nothing added
      {(std::uint64_t{1} << 61) - 1, 1, false},  // reaches 2^509
      {(std::uint64_t{1} << 61) - 2, 1, true},   // carries into limb 7, still below
      {~std::uint64_t{0}, 1, false},             // wraps 2^512
  };
  const std::uint8_t byte = 0x42;
  for (const auto& c : cases) {
    Fold f;
    for (std::size_t i = 0; i < 7; ++i) {
      f.count.v[i] = ~std::uint64_t{0};
    }
    f.count.v[7] = c.top_limb;
    const UInt<8> before = f.count;
    if (c.accepted) {
      f.absorb(&byte, c.length);
      EXPECT_EQ(f.count, before + UInt<8>{{c.length}});
    } else {
      expect_throw_text<std::length_error>([&] { f.absorb(&byte, c.length); },
                                           "KYVFold input exceeds 512-bit bit count");
      EXPECT_EQ(f.count, before);
      EXPECT_EQ(f.buffered, 0u);
    }
  }
}

TEST(KyvMix, SixtyFourBytesGoStraightToMix512) {
  const auto data = sequence(65);
  EXPECT_EQ(kyv::kyvmix(data.data(), 64), kyv::kyvmix512(data.data()));
  EXPECT_EQ(kyv::kyvmix(data.data(), 64), kyv::detail::mix512(data.data(), 0));
  // 63 and 65 bytes fold, with the folded flag set.
  EXPECT_EQ(kyv::kyvmix(data.data(), 63),
            kyv::detail::mix512(kyv::kyvfold(data.data(), 63).data(), 1));
  EXPECT_EQ(kyv::kyvmix(data.data(), 65),
            kyv::detail::mix512(kyv::kyvfold(data.data(), 65).data(), 1));
}

TEST(KyvMix, NullInputErrors) {
  expect_throw_text<std::invalid_argument>([] { (void)kyv::kyvmix512(nullptr); },
                                           "kyvmix512 requires 64 input bytes");
  expect_throw_text<std::invalid_argument>([] { (void)kyv::kyvmix(nullptr, 64); },
                                           "kyvmix512 requires 64 input bytes");
  expect_throw_text<std::invalid_argument>([] { (void)kyv::kyvmix(nullptr, 3); }, "Null KYV input");
}

// Feeds `data` to a streaming object in pieces of the given sizes (cycled), with empty updates
// in between.
std::array<std::uint8_t, 32> stream(const std::vector<std::uint8_t>& data,
                                    const std::vector<std::size_t>& pieces) {
  kyv::Mix mix;
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    mix.update(data.data() + at, n);
    mix.update(nullptr, 0);
    at += n;
  }
  return mix.finish();
}

TEST(StreamingMix, AnySplitGivesTheOneShotResult) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {0, {1}},       {3, {1}},         {63, {63}},      {64, {64}},
      {64, {1}},      {64, {10, 54}},   {65, {64, 1}},   {65, {1}},
      {130, {7, 60}}, {200, {128, 72}}, {129, {64, 64}}, {191, {63, 1, 64}},
  };
  for (const auto& c : cases) {
    const auto data = sequence(c.length);
    SCOPED_TRACE("length " + std::to_string(c.length) + ", first piece " +
                 std::to_string(c.pieces[0]));
    EXPECT_EQ(stream(data, c.pieces), kyv::kyvmix(data.data(), data.size()));
  }
  // Exactly 64 bytes in pieces is KYVMix512 of them, not a fold.
  const auto data = sequence(64);
  EXPECT_EQ(stream(data, {5, 20}), kyv::kyvmix512(data.data()));
  // Nothing fed at all is the empty input.
  kyv::Mix empty;
  EXPECT_EQ(to_hex(empty.finish()), mix_empty);
}

TEST(StreamingMix, NullInput) {
  kyv::Mix mix;
  EXPECT_NO_THROW(mix.update(nullptr, 0));
  expect_throw_text<std::invalid_argument>([&] { mix.update(nullptr, 1); }, "Null KYV input");
  // The refused call changed nothing.
  mix.update(bytes("abc"), 3);
  EXPECT_EQ(to_hex(mix.finish()), mix_abc);
}

TEST(StreamingMix, FinishedAndMovedFromObjectsRefuseWork) {
  constexpr std::string_view text = "KYVMix state already finished or moved";
  const auto data = sequence(3);

  kyv::Mix finished;
  finished.update(data.data(), 3);
  (void)finished.finish();
  expect_throw_text<std::logic_error>([&] { (void)finished.finish(); }, text);
  expect_throw_text<std::logic_error>([&] { finished.update(data.data(), 1); }, text);
  expect_throw_text<std::logic_error>([&] { finished.update(nullptr, 0); }, text);

  kyv::Mix source;
  source.update(data.data(), 3);
  kyv::Mix moved(std::move(source));
  expect_throw_text<std::logic_error>([&] { source.update(data.data(), 1); }, text);
  expect_throw_text<std::logic_error>([&] { (void)source.finish(); }, text);
  EXPECT_EQ(moved.finish(), kyv::kyvmix(data.data(), 3));

  // Move assignment hands the state over and frees the one held before.
  kyv::Mix target;
  target.update(data.data(), 2);
  kyv::Mix other;
  other.update(data.data(), 3);
  target = std::move(other);
  expect_throw_text<std::logic_error>([&] { other.update(data.data(), 1); }, text);
  EXPECT_EQ(target.finish(), kyv::kyvmix(data.data(), 3));
}

}  // namespace
