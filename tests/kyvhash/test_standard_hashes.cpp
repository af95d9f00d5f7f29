#include "standard_hashes.hpp"
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string hex_of(const std::uint8_t* p, std::size_t n) {
  return testing_support::to_hex({p, n});
}

using kyv::standard::Blake2;
using kyv::standard::Ripemd160;
using kyv::standard::Sha3;
using kyv::standard::Sha512;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// One hash, fed a message in the given pieces; returns the digest as hex.
struct Hasher {
  std::string name;
  std::size_t block;
  std::function<std::string(const Bytes&, const std::vector<std::size_t>&)> run;
};

template <class H, class Finish>
std::string feed(H h, const Bytes& m, const std::vector<std::size_t>& cuts, Finish finish) {
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    h.update(m.data() + at, cut - at);
    at = cut;
  }
  h.update(m.data() + at, m.size() - at);
  return finish(h);
}

std::vector<Hasher> all_hashers() {
  std::vector<Hasher> hs;
  for (unsigned bits : {224u, 256u, 384u, 512u}) {
    hs.push_back({"SHA3-" + std::to_string(bits), 200 - bits / 4,
                  [bits](const Bytes& m, const std::vector<std::size_t>& cuts) {
                    return feed(Sha3(bits), m, cuts, [bits](Sha3& h) {
                      std::uint8_t out[64];
                      h.finish(out);
                      return hex_of(out, bits / 8);
                    });
                  }});
  }
  hs.push_back({"BLAKE2s", 64, [](const Bytes& m, const std::vector<std::size_t>& cuts) {
                  return feed(Blake2<std::uint32_t>({1, 2, 3, 4, 5, 6, 7, 8}), m, cuts,
                              [](auto& h) {
                                const auto d = h.finish();
                                return hex_of(d.data(), d.size());
                              });
                }});
  hs.push_back(
      {"BLAKE2b", 128, [](const Bytes& m, const std::vector<std::size_t>& cuts) {
         return feed(Blake2<std::uint64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
                     m, cuts, [](auto& h) {
                       const auto d = h.finish();
                       return hex_of(d.data(), d.size());
                     });
       }});
  hs.push_back({"SHA-512", 128, [](const Bytes& m, const std::vector<std::size_t>& cuts) {
                  return feed(Sha512(), m, cuts, [](auto& h) {
                    const auto d = h.finish();
                    return hex_of(d.data(), d.size());
                  });
                }});
  hs.push_back({"RIPEMD-160", 64, [](const Bytes& m, const std::vector<std::size_t>& cuts) {
                  return feed(Ripemd160(), m, cuts, [](auto& h) {
                    const auto d = h.finish();
                    return hex_of(d.data(), d.size());
                  });
                }});
  return hs;
}

// Published digests (FIPS 202 / FIPS 180-4 examples, RFC 7693, the RIPEMD-160 authors' list).
// An all-zero personalization is plain unkeyed BLAKE2.
TEST(StandardHashes, PublishedVectors) {
  struct Case {
    std::string_view hash;
    std::string message;
    std::string_view digest;
  };
  const std::string million_a(1000000, 'a');
  const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const Case cases[] = {
      {"SHA3-224", "", "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
      {"SHA3-256", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"SHA3-256", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"SHA3-384", "",
       "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e05"
       "8d5f004"},
      {"SHA3-512", "",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402"
       "c3ac558f500199d95b6d3e301758586281dcd26"},
      {"SHA-512", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
       "77eec2f63b931bd47417a81a538327af927da3e"},
      {"SHA-512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
       "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"BLAKE2s0", "", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"BLAKE2s0", "abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"BLAKE2b0", "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444"
       "934eb04b903a685b1448b755d56f701afe9be2ce"},
      {"BLAKE2b0", "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de"
       "4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {"RIPEMD-160", "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"RIPEMD-160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"RIPEMD-160", "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"RIPEMD-160", "abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"RIPEMD-160", abc448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"RIPEMD-160", million_a, "52783243c1697bdbe16d37f97f68f08325dc1528"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " of " + std::to_string(c.message.size()) + " bytes");
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.message.data());
    std::string got;
    if (c.hash.starts_with("SHA3-")) {
      const unsigned bits = static_cast<unsigned>(std::stoul(std::string(c.hash.substr(5))));
      Sha3 h(bits);
      h.update(data, c.message.size());
      std::uint8_t out[64];
      h.finish(out);
      got = hex_of(out, bits / 8);
    } else if (c.hash == "SHA-512") {
      Sha512 h;
      h.update(data, c.message.size());
      const auto d = h.finish();
      got = hex_of(d.data(), d.size());
    } else if (c.hash == "BLAKE2s0") {
      Blake2<std::uint32_t> h({});
      h.update(data, c.message.size());
      const auto d = h.finish();
      got = hex_of(d.data(), d.size());
    } else if (c.hash == "BLAKE2b0") {
      Blake2<std::uint64_t> h({});
      h.update(data, c.message.size());
      const auto d = h.finish();
      got = hex_of(d.data(), d.size());
    } else {
      Ripemd160 h;
      h.update(data, c.message.size());
      const auto d = h.finish();
      got = hex_of(d.data(), d.size());
    }
    EXPECT_EQ(got, c.digest);
  }
}

// However a message is cut into update calls, the digest is that of one call: two pieces cut
// at every position, one-byte pieces, block-sized pieces and empty updates in between. The
// lengths sit around each hash's block size, where the buffering paths change.
TEST(StandardHashes, AnySplitGivesTheSameDigest) {
  for (const auto& h : all_hashers()) {
    for (std::size_t length : {h.block - 1, h.block, h.block + 1, 2 * h.block + 3}) {
      SCOPED_TRACE(h.name + ", " + std::to_string(length) + " bytes");
      Bytes m(length);
      for (std::size_t i = 0; i < length; ++i) {
        m[i] = static_cast<std::uint8_t>(i * 131 + 7);
      }
      const std::string whole = h.run(m, {});
      for (std::size_t cut = 0; cut <= length; ++cut) {
        ASSERT_EQ(h.run(m, {cut}), whole) << "cut at " << cut;
      }
      std::vector<std::size_t> ones;
      for (std::size_t i = 1; i < length; ++i) {
        ones.push_back(i);
      }
      EXPECT_EQ(h.run(m, ones), whole);
      std::vector<std::size_t> blocks;
      for (std::size_t i = h.block; i < length; i += h.block) {
        blocks.push_back(i);
      }
      EXPECT_EQ(h.run(m, blocks), whole);
      EXPECT_EQ(h.run(m, {0, 0, length / 2, length / 2, length}), whole);
    }
  }
}

// Different messages and, for BLAKE2, different personalizations give different digests; a
// copied hasher continues independently of the original.
TEST(StandardHashes, PersonalizationAndCopies) {
  const Bytes m = bytes_of("header bytes");
  Blake2<std::uint32_t> a({'K', 'Y', 'V', 0, 0, 0, 0, 0});
  Blake2<std::uint32_t> b({'K', 'Y', 'V', 0, 0, 0, 0, 1});
  a.update(m.data(), m.size());
  b.update(m.data(), m.size());
  EXPECT_NE(a.finish(), b.finish());

  Blake2<std::uint64_t> c({});
  Blake2<std::uint64_t> d({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});
  c.update(m.data(), m.size());
  d.update(m.data(), m.size());
  EXPECT_NE(c.finish(), d.finish());

  Sha512 x;
  x.update(m.data(), 3);
  Sha512 y = x;
  y.update(m.data() + 3, m.size() - 3);
  Sha512 whole;
  whole.update(m.data(), m.size());
  EXPECT_EQ(y.finish(), whole.finish());
  Sha512 prefix;
  prefix.update(m.data(), 3);
  EXPECT_EQ(x.finish(), prefix.finish());
}

TEST(StandardHashes, RefusedArguments) {
  for (unsigned bits : {0u, 200u, 255u, 257u, 1024u}) {
    SCOPED_TRACE(bits);
    try {
      Sha3 h(bits);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "SHA3 output size");
    }
  }
  EXPECT_NO_THROW(Sha3(224));

  // A total beyond 2^61 - 1 bytes is refused before any byte is read, and the hash so far is
  // kept intact.
  const Bytes abc = bytes_of("abc");
  Ripemd160 r;
  r.update(abc.data(), 2);
  try {
    r.update(abc.data() + 2, (std::uint64_t{1} << 61) - 2);
    ADD_FAILURE() << "accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "RIPEMD160 length exceeds the hash's limit");
  }
  r.update(abc.data() + 2, 1);
  const auto d = r.finish();
  EXPECT_EQ(hex_of(d.data(), d.size()), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

}  // namespace
