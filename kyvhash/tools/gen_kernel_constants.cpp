// Build-time generator of the GPU kernel's constant section: writes the algorithm's constants,
// taken from the proof-of-work library's own definitions, as one header in the kernel dialect.
// Nothing in the section is typed by hand, so the kernel cannot drift from the library.
//
//   gen_kernel_constants <output file>
//
// Exit status 0 after writing the file, 1 with a message on standard error when it cannot be
// written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "curve.hpp"
#include "kyvhash/hash.hpp"
#include "mix.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace {

using namespace kyv::detail;

std::string hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxUL", static_cast<unsigned long long>(v));
  return buf;
}

void words(std::ostream& out, std::string_view name, std::span<const std::uint64_t> v) {
  out << "CONST_ARR u64 " << name << "[" << v.size() << "] = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out << (i % 4 == 0 ? "\n    " : " ") << hex64(v[i]) << (i + 1 < v.size() ? "," : "");
  }
  out << "};\n";
}

void bytes(std::ostream& out, std::string_view name, std::span<const std::uint8_t> v) {
  out << "CONST_ARR u8 " << name << "[" << v.size() << "] = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out << (i % 12 == 0 ? "\n    " : " ") << static_cast<unsigned>(v[i])
        << (i + 1 < v.size() ? "," : "");
  }
  out << "};\n";
}

template <std::size_t L>
std::span<const std::uint64_t> limbs(const UInt<L>& x) {
  return {x.v.data(), L};
}

// The schedule of a fixed exponent as the kernel reads it: the first odd power, then per step
// the squarings and the odd power multiplied in. The library's exponents are odd, so no
// squarings follow the last step.
template <class F>
void schedule(std::ostream& out, std::string_view name, const F& f) {
  out << "#define " << name << "_FIRST " << f.steps[0].index << "\n";
  out << "#define " << name << "_STEPS " << (f.count - 1) << "\n";
  out << "#define " << name << "_TAIL 0\n";
  out << "#define " << name << "_ODD " << F::odd_powers << "\n";
  std::array<std::uint8_t, F::max_steps> sq{};
  std::array<std::uint8_t, F::max_steps> ix{};
  for (std::size_t s = 1; s < f.count; ++s) {
    sq[s - 1] = static_cast<std::uint8_t>(f.steps[s].squarings);
    ix[s - 1] = static_cast<std::uint8_t>(f.steps[s].index);
  }
  bytes(out, std::string(name) + "_SQ", std::span(sq).first(f.count - 1));
  bytes(out, std::string(name) + "_IX", std::span(ix).first(f.count - 1));
}

// A modulus 2^256 - c (c below 2^60) in the signed 30-bit form of the inversion: limb 0 = -(c
// mod 2^30), limb 1 = -(c >> 30), limb 8 = 2^16, and the inverse of the modulus mod 2^30.
void modinv(std::ostream& out, std::string_view name, std::uint64_t c) {
  const auto m0 = -static_cast<std::int64_t>(c & 0x3fffffffu);
  const auto m1 = -static_cast<std::int64_t>(c >> 30);
  const auto low = static_cast<std::uint32_t>(-static_cast<std::int64_t>(c));  // M mod 2^32
  std::uint32_t inv = low;  // Newton: each step doubles the correct low bits
  for (int i = 0; i < 5; ++i) {
    inv *= 2u - low * inv;
  }
  out << "#define " << name << "_M0 (" << m0 << ")\n";
  out << "#define " << name << "_M1 (" << m1 << ")\n";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", inv & 0x3fffffffu);
  out << "#define " << name << "_INV30 " << buf << "\n";
  out << "CONST_ARR i32 " << name << "[9] = {" << m0 << ", " << m1
      << ", 0, 0, 0, 0, 0, 0, 65536};\n";
}

template <std::size_t L>
void rotations(std::ostream& out, unsigned bits) {
  using R = MixRotations<L>;
  const std::string p = "#define KYV_R" + std::to_string(bits) + "_";
  for (int i = 0; i < 3; ++i) {
    out << p << "BIGSIG0_" << i << " " << R::Sig0[i] << "\n";
    out << p << "BIGSIG1_" << i << " " << R::Sig1[i] << "\n";
    out << p << "SIG0_" << i << " " << R::sig0[i] << "\n";
    out << p << "SIG1_" << i << " " << R::sig1[i] << "\n";
    out << p << "GAMMA_" << i << " " << R::gamma[i] << "\n";
  }
  out << p << "BETA " << R::beta << "\n";
}

template <std::size_t L>
UInt<L> minus(const UInt<L>& a, std::uint64_t b) {
  UInt<L> r = a;
  std::uint64_t borrow = b;
  for (std::size_t i = 0; i < L && borrow != 0; ++i) {
    const std::uint64_t before = r.v[i];
    r.v[i] -= borrow;
    borrow = r.v[i] > before ? 1 : 0;
  }
  return r;
}

std::string section() {
  namespace k = constants;
  std::ostringstream out;
  out << "/* The kernel's constant section, generated at build time from the proof-of-work\n"
         " * library's definitions by gen_kernel_constants. Do not edit. */\n"
         "#ifndef KYV_CONSTANTS_H\n#define KYV_CONSTANTS_H\n\n";

  out << "/* Moduli 2^(64L) - C. */\n";
  out << "#define KYV_M64_C " << Mod<1, 59>::c << "UL\n";
  out << "#define KYV_F64_C " << Mod<1, 1469>::c << "UL\n";
  out << "#define KYV_M128_C " << Mod<2, 159>::c << "UL\n";
  out << "#define KYV_F128_C " << Mod<2, 15449>::c << "UL\n";
  out << "#define KYV_M256_C " << Mod<4, 189>::c << "UL\n";
  out << "#define KYV_F256_C " << Mod<4, 36113>::c << "UL\n";
  const std::uint64_t secp_c = ~k::field_prime.v[0] + 1;
  out << "#define KYV_SECP_C " << secp_c << "UL\n\n";

  out << "/* KYVMix: base words, step constants, fixed exponents. */\n";
  words(out, "KYV_BASE", k::base);
  words(out, "KYV_ROUND64", k::round64);
  words(out, "KYV_ROUND128", {k::round128[0].data(), 2 * k::round128.size()});
  words(out, "KYV_ROUND256", {k::round256[0].data(), 4 * k::round256.size()});
  words(out, "KYV_FINAL", {k::final[0].data(), 4 * k::final.size()});
  words(out, "KYV_E64", limbs(k::E64));
  words(out, "KYV_E128", limbs(k::E128));
  words(out, "KYV_E256", limbs(k::E256));
  schedule(out, "KYV_X64", exp64);
  schedule(out, "KYV_X128", exp128);
  schedule(out, "KYV_X256", exp256);
  out << "\n/* Rotation and shift counts of the mixing functions per lane width. */\n";
  rotations<1>(out, 64);
  rotations<2>(out, 128);
  rotations<4>(out, 256);

  out << "\n/* Curve and inversion. */\n";
  words(out, "KYV_INVALID_X", limbs(k::INVALID_POINT_x));
  words(out, "KYV_INVALID_Y", limbs(k::INVALID_POINT_y));
  words(out, "KYV_SECP_N", limbs(k::curve_order));
  words(out, "KYV_SECP_P_MINUS_2", limbs(minus(k::field_prime, 2)));
  words(out, "KYV_F256_MINUS_2", limbs(minus(Mod<4, 36113>::modulus, 2)));
  modinv(out, "KYV_MODINV_SECP", secp_c);
  modinv(out, "KYV_MODINV_F256", Mod<4, 36113>::c);

  out << "\n/* KYVHash: domain tag, personalisations, suffixes. */\n";
  bytes(out, "KYV_DOMAIN", {reinterpret_cast<const std::uint8_t*>(k::tag.data()), k::tag.size()});
  out << "#define KYV_DOMAIN_LEN " << k::tag.size() << "\n";
  bytes(out, "KYV_PERSON_S", k::person_s);
  bytes(out, "KYV_PERSON_B", k::person_b);
  constexpr std::size_t width = 11;
  std::array<std::uint8_t, width * k::suffixes.size()> suffix{};
  std::array<std::uint8_t, k::suffixes.size()> length{};
  for (std::size_t i = 0; i < k::suffixes.size(); ++i) {
    for (std::size_t j = 0; j < k::suffixes[i].size(); ++j) {
      suffix[width * i + j] = static_cast<std::uint8_t>(k::suffixes[i][j]);
    }
    length[i] = static_cast<std::uint8_t>(k::suffixes[i].size());
  }
  out << "#define KYV_SUFFIX_WIDTH " << width << "\n";
  bytes(out, "KYV_SUFFIX", suffix);
  bytes(out, "KYV_SUFFIX_LEN", length);
  out << "\n#endif /* KYV_CONSTANTS_H */\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gen_kernel_constants <output file>\n";
    return 1;
  }
  const std::string text = section();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "gen_kernel_constants: could not write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
