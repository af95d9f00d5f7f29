// The library's KYVHash next to a plain model of the same work: the same stages, powers and
// table lookups, but with the obvious building blocks: schoolbook limb products reduced after
// each product, one power chain at a time, each curve product a libsecp256k1 sum of the selected
// table points and its serialisation, and each inversion modulo 2^256 - 36113 by GMP. The model
// checks itself against the library before it is timed, so both do the same work to the bit.
//
// Both are timed in alternation, best of several rounds of CPU time on one thread, in the table
// mode asked for (the miner mining on the CPU uses fast).
#include <gmp.h>
#include <secp256k1.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "curve.hpp"
#include "kyvhash/hash.hpp"
#include "mix.hpp"
#include "standard_hashes.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace {

using namespace kyv::detail;
using U1 = UInt<1>;
using U2 = UInt<2>;
using U4 = UInt<4>;

// Schoolbook product, row by row with a carry word, then the modulus's own reduction.
template <class M>
typename M::U plain_mul(const typename M::U& a, const typename M::U& b) {
  constexpr std::size_t L = M::limbs;
  std::array<std::uint64_t, 2 * L> t{};
  for (std::size_t i = 0; i < L; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < L; ++j) {
      const u128 s = static_cast<u128>(a.v[i]) * b.v[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    t[i + L] = carry;
  }
  return M::reduce(t);
}

// x^E along the library's schedule, one chain, plain products.
template <class M, unsigned W>
typename M::U plain_power(const FixedExponent<M, W>& e, const typename M::U& x) {
  using U = typename M::U;
  std::array<U, FixedExponent<M, W>::odd_powers> o;
  o[0] = M::canonical(x);
  const U x2 = plain_mul<M>(o[0], o[0]);
  for (std::size_t i = 1; i < o.size(); ++i) {
    o[i] = plain_mul<M>(o[i - 1], x2);
  }
  U r = o[e.steps[0].index];
  for (std::size_t s = 1; s < e.count; ++s) {
    for (std::uint32_t k = 0; k < e.steps[s].squarings; ++k) {
      r = plain_mul<M>(r, r);
    }
    r = plain_mul<M>(r, o[e.steps[s].index]);
  }
  return r;
}

template <class M>
typename M::U plain_table_power(const FixedPower<M>& t, const typename M::U& e) {
  auto byte = [&e](std::size_t i) {
    return static_cast<unsigned>(e.v[i / 8] >> (8 * (i % 8))) & 0xffu;
  };
  typename M::U r = t.entry[0][byte(0)];
  for (std::size_t i = 1; i < FixedPower<M>::rows; ++i) {
    r = plain_mul<M>(r, t.entry[i][byte(i)]);
  }
  return r;
}

// (k mod n)·P: the selected table points summed by one libsecp256k1 call and serialised.
Point plain_curve(const CurveTable& t, U4 k) {
  if (k >= constants::curve_order) {
    k = k + (~constants::curve_order + U4{{1, 0, 0, 0}});
  }
  std::array<const secp256k1_pubkey*, 256> selected;
  std::size_t count = 0;
  for (std::uint32_t j = 0; j < t.digits(); ++j) {
    const std::uint32_t pos = j * t.window();
    std::uint64_t bits = k.v[pos / 64] >> (pos % 64);
    if (pos % 64 != 0 && pos / 64 < 3) {
      bits |= k.v[pos / 64 + 1] << (64 - pos % 64);
    }
    const auto digit = static_cast<std::uint32_t>(bits) & t.entries();
    if (digit != 0) {
      selected[count++] = &t.point(std::size_t{j} * t.entries() + digit - 1);
    }
  }
  if (count == 0) {
    return constants::INVALID_POINT;
  }
  secp256k1_pubkey sum;
  if (secp256k1_ec_pubkey_combine(context(), &sum, selected.data(), count) == 0) {
    throw std::runtime_error("model: point sum failed");
  }
  return to_point(sum);
}

// x^-1 modulo 2^256 - 36113 by GMP (0 for 0).
class GmpInverse {
 public:
  GmpInverse() {
    mpz_inits(p_, a_, r_, nullptr);
    mpz_ui_pow_ui(p_, 2, 256);
    mpz_sub_ui(p_, p_, 36113);
  }
  ~GmpInverse() { mpz_clears(p_, a_, r_, nullptr); }
  GmpInverse(const GmpInverse&) = delete;
  GmpInverse& operator=(const GmpInverse&) = delete;

  U4 operator()(const U4& x) {
    mpz_import(a_, 4, -1, sizeof(std::uint64_t), 0, 0, x.v.data());
    U4 out{};
    if (mpz_invert(r_, a_, p_) != 0) {
      mpz_export(out.v.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, r_);
    }
    return out;
  }

 private:
  mpz_t p_, a_, r_;
};

std::array<std::uint8_t, 32> model_mix512(const std::uint8_t* in, GmpInverse& inverse) {
  const Tables& t = tables();
  using M64 = Mod<1, 59>;
  using M256 = Mod<4, 189>;
  // Expansion.
  std::array<U1, 32> w;
  for (unsigned i = 0; i < 8; ++i) {
    std::uint64_t x = 0;
    for (unsigned b = 0; b < 8; ++b) {
      x = (x << 8) | in[8 * i + b];
    }
    w[i] = U1{{x}};
  }
  for (unsigned i = 8; i < 32; ++i) {
    w[i] = gamma(w[i - 8], w[i - 4]) + gamma(w[i - 7], w[i - 3]) + gamma(w[i - 6], w[i - 2]) +
           gamma(w[i - 5], w[i - 1]);
  }
  std::array<U2, 48> w2{};
  for (unsigned i = 24; i < 32; ++i) {
    w2[i] = widen<2>(w[i]);
  }
  for (unsigned i = 32; i < 48; ++i) {
    w2[i] = beta(w2[i - 8]) + beta(w2[i - 7]) + beta(w2[i - 4]) + beta(w2[i - 3]);
  }
  std::array<U4, 64> w4{};
  for (unsigned i = 41; i < 48; ++i) {
    w4[i] = widen<4>(w2[i]);
  }
  for (unsigned i = 48; i < 64; ++i) {
    w4[i] = beta(w4[i - 7]) + beta(w4[i - 6]) + beta(w4[i - 2]) + beta(w4[i - 1]);
  }
  // Stage 1.
  std::array<U1, 8> c;
  for (unsigned k = 0; k < 8; ++k) {
    c[k] = w[k] ^ U1 {
      {
        constants::base[k]
      }
    };
  }
  for (unsigned i = 0; i < 32; ++i) {
    auto [c1, c2, c3, c4, c5, c6, c7, c8] = c;
    const U1 p1 = plain_power(exp64, c1 ^ sig0(c2));
    const U1 p2 = plain_power(exp64, c3 ^ sig1(c4));
    const U1 d1 = p1 + ror(c6, 7) + rol(c5, 13);
    const U1 d2 = p2 + ch(c5, c6, c7) + maj(c1, c4, c8);
    const U1 d3 = c8 + Sig0(c7) + U1{{constants::round64[i]}};
    const U1 d4 = c5 + Sig1(c1) + d1 + w[i] + plain_table_power(t.pow64, d3);
    c = {gamma(d1, d2) + (d3 ^ d4) + beta(plain_mul<M64>(d2, d4)),
         c1 ^ d3,
         c2,
         c3 + d4,
         c4,
         c5 + sig1(d2 ^ d3),
         c6 + d1 + sig0(plain_mul<M64>(d1, d3)),
         c7};
  }
  // Stage 2.
  U2 f1{{c[4].v[0], c[0].v[0]}}, f2{{c[5].v[0], c[1].v[0]}};
  U2 f3{{c[6].v[0], c[2].v[0]}}, f4{{c[7].v[0], c[3].v[0]}};
  for (unsigned i = 0; i < 16; ++i) {
    const U2 pa = plain_power(exp128, f1 ^ beta(f3));
    const U2 pb = plain_power(exp128, f2 ^ beta(f4));
    const U2 a = pa + sig0(f2 ^ f4) + ch(f2, f3, f4);
    const U2 b = pb + sig1(f1 ^ f3) + maj(f1, f2, f3);
    const U2 cc =
        rol(~f1, 29) + ror(~f2, 7) + f3 + ~f4 + w2[32 + i] + plain_table_power(t.pow128, f3);
    const U2 d = rol(~f3, 29) + ror(f4, 7) + f2 + ~f1 + U2{constants::round128[i]};
    const U2 n4 = f3 + a;
    const U2 n2 = f1 + cc + beta(d);
    const U2 n1 = b + Sig0(a ^ cc ^ d);
    f4 = n4;
    f3 = f2;
    f2 = n2;
    f1 = n1;
  }
  // Stage 3.
  U4 h1{{f3.v[0], f3.v[1], f1.v[0], f1.v[1]}};
  U4 h2{{f4.v[0], f4.v[1], f2.v[0], f2.v[1]}};
  for (unsigned i = 0; i < 16; ++i) {
    const U4 j1 = plain_power(exp256, rol(h1, 11) ^ h2) + beta(h1 ^ h2);
    const U4 j2 = plain_power(exp256, h1 ^ beta(~h2)) + gamma(h1, h2);
    const U4 j3 = gamma(j1, j2) + plain_power(exp256, j1) + U4{constants::round256[i]};
    const U4 j4 = gamma(j3, beta(h2)) + plain_power(exp256, j2) + w4[48 + i] + ch(j1, j2, j3);
    const auto [j5, j6] = plain_curve(t.curves[0], h1);
    const auto [j7, j8] = plain_curve(t.curves[1], h2);
    const auto [j9, j10] = plain_curve(t.curves[2], j1);
    const auto [j11, j12] = plain_curve(t.curves[3], j3);
    const U4 n2 = h1 + gamma(j1, j3) + maj(j2, j3, j4) + j5 + j8 + ch(j1, j6, j7) + beta(j10) + j11;
    const U4 n1 =
        beta(j2) + gamma(j3, j4) + Sig1(plain_mul<M256>(j1, j2)) + maj(j7, j6, j5) + Sig0(j9) + j12;
    h1 = n1;
    h2 = n2;
  }
  // Stage 4.
  U4 u1 = h1;
  U4 u2 = h2;
  for (unsigned i = 0; i < 64; ++i) {
    const U4 k1 = plain_table_power(t.pow256, u1) + beta(u2);
    const U4 k2 = plain_table_power(t.pow256, u2) + gamma(u1, u2) + ch(k1, u2, u1);
    const U4 k3 =
        inverse(Mod<4, 36113>::canonical(k2)) + beta(u1) + beta(u2 ^ k1 ^ U4{constants::final[i]});
    const U4 n2 = (k1 ^ u1) + maj(k1, k2, u2) + beta(k3);
    const U4 n1 = beta(k1) + k2;
    u1 = n1;
    u2 = n2;
  }
  const U4 r = u1 + beta(u2);
  std::array<std::uint8_t, 32> out;
  for (unsigned limb = 0; limb < 4; ++limb) {
    for (unsigned b = 0; b < 8; ++b) {
      out[8 * limb + b] = static_cast<std::uint8_t>(r.v[3 - limb] >> (56 - 8 * b));
    }
  }
  return out;
}

// KYVHash around the model's KYVMix512, with the library's standard hashes.
kyv::Digest model_kyvhash(const std::uint8_t* data, std::size_t length, GmpInverse& inverse) {
  using namespace kyv::standard;
  using kyv::detail::constants::suffixes;
  using kyv::detail::constants::tag;
  auto feed = [](auto& h, std::string_view text) {
    h.update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  auto start = [&](auto& h, std::size_t suffix) {
    feed(h, tag);
    feed(h, suffixes[suffix]);
    h.update(data, length);
  };
  Sha3 s3_512(512), s3_384(384);
  Sha512 s512;
  Ripemd160 r160;
  Blake2<std::uint32_t> b2s(kyv::detail::constants::person_s);
  Blake2<std::uint64_t> b2b(kyv::detail::constants::person_b);
  start(s3_512, 0);
  start(s3_384, 1);
  start(s512, 2);
  start(r160, 3);
  start(b2s, 4);
  start(b2b, 5);
  std::array<std::uint8_t, 64> p;
  s3_512.finish(p.data());
  std::array<std::uint8_t, 48> d384;
  s3_384.finish(d384.data());
  const auto d512 = s512.finish();
  const auto d160 = r160.finish();
  const auto d2s = b2s.finish();
  const auto d2b = b2b.finish();
  const auto x = model_mix512(p.data(), inverse);
  Sha3 out(256);
  feed(out, tag);
  feed(out, suffixes[6]);
  out.update(d384.data(), d384.size());
  out.update(x.data(), x.size());
  out.update(d512.data(), d512.size());
  out.update(d160.data(), d160.size());
  out.update(d2s.data(), d2s.size());
  out.update(d2b.data(), d2b.size());
  kyv::Digest digest;
  out.finish(digest.data());
  return digest;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::atomic<std::uint64_t> sink{0};

std::array<std::uint8_t, 80> header(std::uint32_t nonce) {
  std::array<std::uint8_t, 80> h{};
  for (unsigned i = 0; i < 76; ++i) {
    h[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  for (unsigned i = 0; i < 4; ++i) {
    h[76 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "fast";
  double seconds = 2.0;
  int rounds = 5;
  CLI::App app{"KYVHash of the library next to a plain model of the same work"};
  app.add_option("--mode", mode, "Table mode")->check(CLI::IsMember({"compact", "fast"}));
  app.add_option("--seconds", seconds, "Time of each round of each form")
      ->check(CLI::Range(0.05, 600.0));
  app.add_option("--rounds", rounds, "Rounds; each form keeps its best")->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);
  kyv::configure(mode == "fast" ? kyv::Mode::Fast : kyv::Mode::Compact);
  kyv::initialize();

  GmpInverse inverse;
  for (std::uint32_t n = 0; n < 4; ++n) {
    const auto h = header(n);
    if (model_kyvhash(h.data(), h.size(), inverse) != kyv::kyvhash(h.data(), h.size())) {
      std::fprintf(stderr, "kyvhash_model_speed: the model disagrees with the library\n");
      return 1;
    }
  }

  // Each form hashes the same headers; one call hashes four.
  std::uint32_t nonce = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> forms = {
      {"model",
       [&] {
         for (int i = 0; i < 4; ++i) {
           const auto h = header(nonce++);
           sink ^= model_kyvhash(h.data(), h.size(), inverse)[0];
         }
       }},
      {"library, one header a call",
       [&] {
         for (int i = 0; i < 4; ++i) {
           const auto h = header(nonce++);
           sink ^= kyv::kyvhash(h.data(), h.size())[0];
         }
       }},
      {"library, four headers a call",
       [&] {
         std::array<std::array<std::uint8_t, 80>, 4> h;
         for (auto& x : h) {
           x = header(nonce++);
         }
         std::array<kyv::Digest, 4> out;
         kyv::kyvhash_many(h.front().data(), 80, out);
         sink ^= out[0][0] ^ out[3][0];
       }},
  };
  std::vector<double> best(forms.size(), 0.0);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t f = 0; f < forms.size(); ++f) {
      std::uint64_t hashes = 0;
      const double start = thread_cpu_seconds();
      double elapsed = 0;
      do {
        forms[f].second();
        hashes += 4;
        elapsed = thread_cpu_seconds() - start;
      } while (elapsed < seconds);
      const double us = elapsed * 1e6 / static_cast<double>(hashes);
      best[f] = r == 0 ? us : std::min(best[f], us);
    }
  }
  std::printf("mode %s, best of %d rounds of %.1f s CPU time, one thread:\n", mode.c_str(), rounds,
              seconds);
  for (std::size_t f = 0; f < forms.size(); ++f) {
    std::printf("  %-30s %8.1f us a hash  %.3f of the model\n", forms[f].first, best[f],
                best[f] / best[0]);
  }
  return 0;
}
