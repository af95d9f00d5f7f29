// KYVHash: known answers, the streaming class against the one-shot function, its states and
// errors, and the hexadecimal form of a digest.
#include "kyvhash/hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mix.hpp"
#include "standard_hashes.hpp"
#include "support/expect_throw.hpp"
#include "support/hex.hpp"

namespace {

using testing_support::expect_throw_text;
using testing_support::from_hex;

using Bytes = std::vector<std::uint8_t>;

// The length comes from the view, so the literal's terminating zero is not part of the bytes:
// "abc" gives three bytes.
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The 80-byte test header: version 00 08 00 20, the bytes 00 .. 3f, time, bits and nonce.
Bytes test_header(std::uint8_t second_byte = 0x08) {
  // The layout is 4 + 64 + 12 = 80 bytes, so the last three fields start at offsets 68, 72 and 76.
  // Only the byte at index 1 depends on the argument, which gives the second header vector with
  // 0x18.
  Bytes h = {0x00, second_byte, 0x00, 0x20};
  for (unsigned i = 0; i < 64; ++i) {
    h.push_back(static_cast<std::uint8_t>(i));
  }
  for (const std::uint8_t b :
       {0x00, 0xd2, 0x49, 0x6b, 0xff, 0xff, 0x7f, 0x20, 0x2a, 0x00, 0x00, 0x00}) {
    h.push_back(b);
  }
  return h;
}

std::string hash_hex(const Bytes& data) {
  return kyv::hex(kyv::kyvhash(data.data(), data.size()));
}

// The name becomes the suffix of the generated test's name, so it must be unique in the list and
// hold only letters, digits and underscores.
struct KnownAnswer {
  const char* name;
  Bytes input;
  const char* digest;
};

class KyvHashKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

// The streaming half feeds the input in a single update. For the "empty" case that is a
// zero-length update, where data() of the empty vector may be null.
TEST_P(KyvHashKnownAnswer, OneShotAndStreaming) {
  const KnownAnswer& c = GetParam();
  EXPECT_EQ(hash_hex(c.input), c.digest);
  kyv::Hash h;
  h.update(c.input.data(), c.input.size());
  EXPECT_EQ(kyv::hex(h.finish()), c.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, KyvHashKnownAnswer,
    ::testing::Values(
        KnownAnswer{
            "empty", {}, "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230"},
        KnownAnswer{"abc", bytes_of("abc"),
                    "11c2864e511b47f8d1b1a8978599f78ddb2ee8738b2ef233cccb861e7a379913"},
        KnownAnswer{"header", test_header(),
                    "f22e58a1c60d911aeed01b3b28b17e4e716ac5bdfb9152b1e535604dc475a932"},
        KnownAnswer{"header_variant", test_header(0x18),
                    "fce24cc88719185d2973c8d9e8573accd9b22d892da19522f76134b4885ff3ac"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two inner values for "abc": the SHA3-512 digest that KYVMix512 takes, and its output.
TEST(KyvHash, InnerValuesOfAbc) {
  // The message "abc" follows the tag directly, with no separator or length between them. The 59
  // bytes together fit in one 72-byte SHA3-512 block.
  kyv::standard::Sha3 sha3(512);
  const Bytes prefix = bytes_of("KYVHash-BlockHash-Algorithm/Kyvnetwork-PoW/2026/SHA3-512abc");
  sha3.update(prefix.data(), prefix.size());
  std::array<std::uint8_t, 64> p;
  sha3.finish(p.data());
  EXPECT_EQ(Bytes(p.begin(), p.end()),
            from_hex("ce6051c61afeb9015e8c5506434fff446ebb67983dda9ad05d903c30dd3bf312"
                     "68df224b26b26036223310155604526f975f6babf6cfc6b24b4b6df3d1a36def"));
  // The flag is 0 because the 64 bytes go straight into the mix; 1 marks input that was folded
  // down to 64 bytes first.
  EXPECT_EQ(kyv::hex(kyv::detail::mix512(p.data(), 0)),
            "3b01958f7eb3308eb3c136fc60a87c5bdfc7da0d927fe1cc4a27f523b013a4e0");
}

TEST(KyvHash, NullInput) {
  EXPECT_EQ(kyv::hex(kyv::kyvhash(nullptr, 0)),
            "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230");
  expect_throw_text<std::exception>([] { static_cast<void>(kyv::kyvhash(nullptr, 1)); },
                                    "Null KYV input");
  // The check above names only std::exception along with the text, so this one pins the narrower
  // type.
  EXPECT_THROW(static_cast<void>(kyv::kyvhash(nullptr, 1)), std::invalid_argument);
}

// A message long enough to cross the block size of every hasher (64 to 144 bytes, after the
// tag and suffix already buffered), fed in two pieces split at every position.
TEST(KyvHashStreaming, EveryTwoPieceSplit) {
  Bytes data(200);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The factor 7 is odd, so values modulo 256 repeat only after 256 steps and all 200 bytes
    // differ; index 37 wraps to 262 - 256 = 6. A lost or misplaced byte therefore changes the
    // message.
    data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  const auto expected = kyv::kyvhash(data.data(), data.size());
  // Both ends are included, which makes 201 splits. At 0 and at 200 one of the two updates is
  // empty but has a non-null pointer.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    kyv::Hash h;
    h.update(data.data(), cut);
    h.update(data.data() + cut, data.size() - cut);
    EXPECT_EQ(h.finish(), expected) << "split at " << cut;
  }
}

TEST(KyvHashStreaming, PiecesOfTheHeader) {
  const Bytes header = test_header();
  const auto expected = kyv::kyvhash(header.data(), header.size());
  // Each row must add up to 80. The row {76, 4} cuts just before the nonce, and the last one needs
  // parentheses: 80 pieces of one byte, where braces would give the two pieces 80 and 1.
  const std::vector<std::vector<std::size_t>> splits = {
      {80}, {1, 79}, {64, 16}, {76, 4}, {40, 0, 40}, {0, 80, 0}, std::vector<std::size_t>(80, 1)};
  for (const auto& pieces : splits) {
    kyv::Hash h;
    std::size_t at = 0;
    h.update(nullptr, 0);
    for (const std::size_t n : pieces) {
      // Empty pieces pass a null pointer, which is allowed with a zero length.
      h.update(n == 0 ? nullptr : header.data() + at, n);
      at += n;
    }
    // Guards the rows above: one that adds up to less than 80 would hash a shorter message and
    // fail for the wrong reason.
    ASSERT_EQ(at, header.size());
    EXPECT_EQ(h.finish(), expected) << pieces.size() << " pieces";
  }
}

TEST(KyvHashStreaming, NothingFedIsTheEmptyInput) {
  kyv::Hash h;
  EXPECT_EQ(h.finish(), kyv::kyvhash(nullptr, 0));
}

TEST(KyvHashStreaming, NullUpdateIsRejectedAndChangesNothing) {
  const Bytes header = test_header();
  kyv::Hash h;
  h.update(header.data(), 10);
  expect_throw_text<std::exception>([&h] { h.update(nullptr, 5); }, "Null KYV input");
  EXPECT_THROW(h.update(nullptr, 5), std::invalid_argument);
  // Resumes at offset 10, as if the two refused calls had never happened. Had either of them added
  // bytes or ended the state, the digest would not match.
  h.update(header.data() + 10, header.size() - 10);
  EXPECT_EQ(h.finish(), kyv::kyvhash(header.data(), header.size()));
}

// Both update and finish report this text, for a finished object and for a moved-from one.
constexpr const char* not_active = "KYVHash state already finished or moved";

TEST(KyvHashStreaming, FinishedObjectRefusesEverything) {
  const Bytes abc = bytes_of("abc");
  kyv::Hash h;
  h.update(abc.data(), abc.size());
  static_cast<void>(h.finish());
  expect_throw_text<std::exception>([&h] { static_cast<void>(h.finish()); }, not_active);
  expect_throw_text<std::exception>([&h, &abc] { h.update(abc.data(), abc.size()); }, not_active);
  // The state check comes before the input check, and covers empty updates too.
  expect_throw_text<std::exception>([&h] { h.update(nullptr, 1); }, not_active);
  expect_throw_text<std::exception>([&h] { h.update(nullptr, 0); }, not_active);
  EXPECT_THROW(static_cast<void>(h.finish()), std::logic_error);
}

TEST(KyvHashStreaming, MoveConstructionCarriesTheState) {
  const Bytes header = test_header();
  kyv::Hash a;
  a.update(header.data(), 30);
  kyv::Hash b(std::move(a));
  // A null update of length zero is accepted by an active object, so the throw here can only come
  // from the state check.
  expect_throw_text<std::exception>([&a] { a.update(nullptr, 0); }, not_active);
  expect_throw_text<std::exception>([&a] { static_cast<void>(a.finish()); }, not_active);
  b.update(header.data() + 30, header.size() - 30);
  EXPECT_EQ(b.finish(), kyv::kyvhash(header.data(), header.size()));
}

TEST(KyvHashStreaming, MoveAssignmentReplacesTheState) {
  const Bytes header = test_header();
  kyv::Hash source;
  source.update(header.data(), 50);
  kyv::Hash target;
  target.update(header.data() + 50, 7);  // discarded with the target's old state
  target = std::move(source);
  expect_throw_text<std::exception>([&source] { static_cast<void>(source.finish()); }, not_active);
  // Continues at offset 50, after the source's bytes. If the 7 bytes fed to the target earlier had
  // survived the assignment, the digest would differ.
  target.update(header.data() + 50, header.size() - 50);
  EXPECT_EQ(target.finish(), kyv::kyvhash(header.data(), header.size()));

  // A finished state moves as finished.
  kyv::Hash fresh;
  // The target was finished by the check just above, so the fresh object, active until now, takes
  // over a state that refuses work.
  fresh = std::move(target);
  expect_throw_text<std::exception>([&fresh] { static_cast<void>(fresh.finish()); }, not_active);
}

TEST(KyvHashStreaming, SelfMoveAssignmentKeepsTheState) {
  const Bytes abc = bytes_of("abc");
  kyv::Hash h;
  h.update(abc.data(), 1);
  kyv::Hash& alias = h;
  // The alias refers to h itself. An assignment that released its own state before taking the
  // source's would lose the byte already fed.
  h = std::move(alias);
  h.update(abc.data() + 1, 2);
  EXPECT_EQ(h.finish(), kyv::kyvhash(abc.data(), abc.size()));
}

TEST(KyvHex, DigitsInByteOrderHighNibbleFirst) {
  kyv::Digest d{};
  EXPECT_EQ(kyv::hex(d), std::string(64, '0'));
  for (unsigned i = 0; i < d.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(i);
  }
  // The bytes 00 to 1f show both orders: byte 1 prints as "01", not "10", and the letters are
  // lowercase.
  EXPECT_EQ(kyv::hex(d), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (unsigned i = 0; i < d.size(); ++i) {
    // Counts down through bytes with two equal digits: index 0 gives ff, index 1 gives 255 - 17 =
    // 238 = ee, index 15 gives 00, and index 16 starts again at ff. This covers the high digits 2
    // to f, which the first pattern never reaches.
    d[i] = static_cast<std::uint8_t>(0xff - 17 * (i % 16));
  }
  EXPECT_EQ(kyv::hex(d), "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
}

}  // namespace
