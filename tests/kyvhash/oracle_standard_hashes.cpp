// The standard hashes against OpenSSL (SHA3, SHA-512, RIPEMD-160, unpersonalised BLAKE2) and
// libb2 (personalised BLAKE2 parameter blocks) on random messages and splits.
#include <blake2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "standard_hashes.hpp"

namespace {

using kyv::standard::Blake2;
using kyv::standard::Ripemd160;
using kyv::standard::Sha3;
using kyv::standard::Sha512;
using Bytes = std::vector<std::uint8_t>;

Bytes openssl_digest(const char* name, const Bytes& m) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr),
                                                     &EVP_MD_free);
  if (!md) {
    ADD_FAILURE() << "OpenSSL has no " << name;
    return {};
  }
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md.get())));
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &size, md.get(), nullptr), 1);
  out.resize(size);
  return out;
}

// RIPEMD-160 lives in OpenSSL's legacy provider; the default one stays loaded for the rest.
bool load_legacy_provider() {
  static const bool loaded = [] {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    return legacy != nullptr && standard != nullptr;
  }();
  return loaded;
}

// Our hasher fed `m` in two updates cut at `cut`.
template <class H, class Finish>
Bytes ours(H h, const Bytes& m, std::size_t cut, Finish finish) {
  h.update(m.data(), cut);
  h.update(m.data() + cut, m.size() - cut);
  return finish(h);
}

template <class H>
Bytes array_finish(H& h) {
  const auto d = h.finish();
  return Bytes(d.begin(), d.end());
}

struct Pair {
  std::string name;
  std::size_t block;
  const char* openssl;
  std::function<Bytes(const Bytes&, std::size_t)> run;
};

std::vector<Pair> pairs() {
  std::vector<Pair> ps;
  for (unsigned bits : {224u, 256u, 384u, 512u}) {
    static const char* names[] = {"SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512"};
    const char* name = names[bits == 224 ? 0 : bits == 256 ? 1 : bits == 384 ? 2 : 3];
    ps.push_back({name, 200 - bits / 4, name, [bits](const Bytes& m, std::size_t cut) {
                    return ours(Sha3(bits), m, cut, [bits](Sha3& h) {
                      Bytes out(bits / 8);
                      h.finish(out.data());
                      return out;
                    });
                  }});
  }
  ps.push_back({"SHA-512", 128, "SHA512", [](const Bytes& m, std::size_t cut) {
                  return ours(Sha512(), m, cut, array_finish<Sha512>);
                }});
  ps.push_back({"RIPEMD-160", 64, "RIPEMD160", [](const Bytes& m, std::size_t cut) {
                  return ours(Ripemd160(), m, cut, array_finish<Ripemd160>);
                }});
  ps.push_back({"BLAKE2s", 64, "BLAKE2S-256", [](const Bytes& m, std::size_t cut) {
                  return ours(Blake2<std::uint32_t>({}), m, cut,
                              array_finish<Blake2<std::uint32_t>>);
                }});
  ps.push_back({"BLAKE2b", 128, "BLAKE2B-512", [](const Bytes& m, std::size_t cut) {
                  return ours(Blake2<std::uint64_t>({}), m, cut,
                              array_finish<Blake2<std::uint64_t>>);
                }});
  return ps;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) {
    x = static_cast<std::uint8_t>(rng());
  }
  return b;
}

TEST(StandardHashesOracle, RandomMessagesOfEveryLength) {
  ASSERT_TRUE(load_legacy_provider()) << "OpenSSL legacy provider (RIPEMD-160) not available";
  std::mt19937_64 rng(1);
  for (const auto& p : pairs()) {
    SCOPED_TRACE(p.name);
    for (std::size_t length = 0; length <= 3 * p.block + 5; ++length) {
      const Bytes m = random_bytes(rng, length);
      ASSERT_EQ(p.run(m, static_cast<std::size_t>(rng() % (length + 1))),
                openssl_digest(p.openssl, m))
          << length << " bytes";
    }
    const Bytes big = random_bytes(rng, 100000);
    EXPECT_EQ(p.run(big, 54321), openssl_digest(p.openssl, big));
  }
}

TEST(StandardHashesOracle, SplitsAtEveryPositionAroundTheBlockSize) {
  ASSERT_TRUE(load_legacy_provider()) << "OpenSSL legacy provider (RIPEMD-160) not available";
  std::mt19937_64 rng(2);
  for (const auto& p : pairs()) {
    for (std::size_t length : {p.block - 1, p.block, p.block + 1, 2 * p.block}) {
      SCOPED_TRACE(p.name + ", " + std::to_string(length) + " bytes");
      const Bytes m = random_bytes(rng, length);
      const Bytes expected = openssl_digest(p.openssl, m);
      for (std::size_t cut = 0; cut <= length; ++cut) {
        ASSERT_EQ(p.run(m, cut), expected) << "cut at " << cut;
      }
    }
  }
}

// The personalization is the last 8 (BLAKE2s) or 16 (BLAKE2b) bytes of the parameter block.
TEST(StandardHashesOracle, PersonalisedBlake2MatchesLibb2) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 400; ++i) {
    const std::size_t length = static_cast<std::size_t>(rng() % 400);
    const Bytes m = random_bytes(rng, length);
    const std::size_t cut = static_cast<std::size_t>(rng() % (length + 1));

    Blake2<std::uint32_t>::Personalization ps;
    for (auto& b : ps) {
      b = static_cast<std::uint8_t>(rng());
    }
    blake2s_param sp{};
    sp.digest_length = BLAKE2S_OUTBYTES;
    sp.fanout = 1;
    sp.depth = 1;
    std::copy(ps.begin(), ps.end(), sp.personal);
    blake2s_state ss;
    ASSERT_EQ(blake2s_init_param(&ss, &sp), 0);
    ASSERT_EQ(blake2s_update(&ss, m.data(), m.size()), 0);
    Bytes expected_s(BLAKE2S_OUTBYTES);
    ASSERT_EQ(blake2s_final(&ss, expected_s.data(), expected_s.size()), 0);
    EXPECT_EQ(ours(Blake2<std::uint32_t>(ps), m, cut, array_finish<Blake2<std::uint32_t>>),
              expected_s)
        << length << " bytes";

    Blake2<std::uint64_t>::Personalization pb;
    for (auto& b : pb) {
      b = static_cast<std::uint8_t>(rng());
    }
    blake2b_param bp{};
    bp.digest_length = BLAKE2B_OUTBYTES;
    bp.fanout = 1;
    bp.depth = 1;
    std::copy(pb.begin(), pb.end(), bp.personal);
    blake2b_state bs;
    ASSERT_EQ(blake2b_init_param(&bs, &bp), 0);
    ASSERT_EQ(blake2b_update(&bs, m.data(), m.size()), 0);
    Bytes expected_b(BLAKE2B_OUTBYTES);
    ASSERT_EQ(blake2b_final(&bs, expected_b.data(), expected_b.size()), 0);
    EXPECT_EQ(ours(Blake2<std::uint64_t>(pb), m, cut, array_finish<Blake2<std::uint64_t>>),
              expected_b)
        << length << " bytes";
  }
}

}  // namespace
