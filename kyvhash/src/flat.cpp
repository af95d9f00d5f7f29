// The flat `kyvhash_` functions: hashing, library mode and size report, and the builders of the
// GPU table buffer. Every exception is caught here and becomes a return code; libsecp256k1 is
// used through its public API with a context of each call's own, so builders running on
// different threads share nothing but constants.
#include <secp256k1.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "bytes.hpp"
#include "fold.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/kyvhash.h"
#include "kyvhash/table_layout.h"
#include "mix.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace {

using kyv::detail::Mod;
using kyv::detail::UInt;
using Mod256 = Mod<4, 36113>;

constexpr int kOk = 0;
constexpr int kFailed = -1;
constexpr int kRejected = -2;

constexpr std::uint64_t kPower8Words = KYV_POWER_U64_FOR(8);  // 43,008
static_assert(kPower8Words == 43008);
static_assert(KYV_POW64_U64 + KYV_POW128_U64 == KYV_TABLE_POW256);

using Encoding = std::array<std::uint8_t, 65>;

consteval std::uint8_t nibble(char c) {
  const int digit = kyv::detail::hex_digit(c);
  if (digit < 0)
    throw "not a hexadecimal digit";
  return static_cast<std::uint8_t>(digit);
}

// The uncompressed libsecp256k1 encoding of the affine point (x, y): 4, x, y, big-endian.
consteval Encoding encode(std::string_view x, std::string_view y) {
  if (x.size() != 64 || y.size() != 64)
    throw "a coordinate needs 64 hexadecimal digits";
  Encoding e{};
  e[0] = 4;
  for (std::size_t i = 0; i < 32; ++i) {
    e[1 + i] = static_cast<std::uint8_t>(nibble(x[2 * i]) << 4 | nibble(x[2 * i + 1]));
    e[33 + i] = static_cast<std::uint8_t>(nibble(y[2 * i]) << 4 | nibble(y[2 * i + 1]));
  }
  return e;
}

// The fixed points H, J, K, L (curves 0 to 3).
constexpr std::array<Encoding, 4> kPoints = {
    encode("01f2a7758a894831908da9d9fc9974a3c68d19daac88c4f29e376c2727dd1f51",
           "0451ca57637f54107233f2f21a81f7dabc11f967389e16f3e63515bdc148278a"),
    encode("5ef83d753a1c8f8b992bccdf95badacc54886da7a336b8e56c9d0eb3936b3d02",
           "ce9c40d1d51301d7933f6e2d1a12f2c26703e3e3b5feac898ceac5c945d05d5f"),
    encode("304053761b5b7b89577fb84108c5b1a90ed27c06fd39ac546b1be2d29086a7d4",
           "2466a619190c993b840bb99184802f35f5b289ad67aa61cae821f1712c441b58"),
    encode("00830b79c191b3a74e671752e4325abb1a4dfd84ef6e506f967eeae175b44f54",
           "1c79c0c4acfbe7b4adf19e234da0ef8bf5bb0790dc35d7b2dd4ceb9296544e56"),
};

struct ContextDestroy {
  void operator()(secp256k1_context* ctx) const noexcept { secp256k1_context_destroy(ctx); }
};
using Context = std::unique_ptr<secp256k1_context, ContextDestroy>;

Context make_context() noexcept {
  return Context(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
}

bool parse_point(const secp256k1_context* ctx, int curve, secp256k1_pubkey& out) noexcept {
  const Encoding& e = kPoints[static_cast<std::size_t>(curve)];
  return secp256k1_ec_pubkey_parse(ctx, &out, e.data(), e.size()) == 1;
}

// The scalar 2^bit (bit < 256) as 32 big-endian bytes.
std::array<std::uint8_t, 32> power_of_two(std::uint32_t bit) noexcept {
  std::array<std::uint8_t, 32> s{};
  s[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  return s;
}

bool multiply(const secp256k1_context* ctx, secp256k1_pubkey& point,
              const std::array<std::uint8_t, 32>& scalar) noexcept {
  return secp256k1_ec_pubkey_tweak_mul(ctx, &point, scalar.data()) == 1;
}

bool add(const secp256k1_context* ctx, secp256k1_pubkey& out, const secp256k1_pubkey& a,
         const secp256k1_pubkey& b) noexcept {
  const secp256k1_pubkey* both[2] = {&a, &b};
  return secp256k1_ec_pubkey_combine(ctx, &out, both, 2) == 1;
}

// Writes the point as eight words: x limbs 0 to 3, then y limbs 0 to 3, least significant first.
bool write_point(const secp256k1_context* ctx, const secp256k1_pubkey& point,
                 std::uint64_t* out) noexcept {
  Encoding e{};
  std::size_t length = e.size();
  if (secp256k1_ec_pubkey_serialize(ctx, e.data(), &length, &point, SECP256K1_EC_UNCOMPRESSED) !=
          1 ||
      length != e.size()) {
    return false;
  }
  for (std::size_t l = 0; l < 4; ++l) {
    out[l] = kyv::detail::load_be64(&e[1 + 8 * (3 - l)]);
    out[4 + l] = kyv::detail::load_be64(&e[33 + 8 * (3 - l)]);
  }
  return true;
}

// Writes `count` entries of the row whose base is `base`: entry b - 1 = b * base for b = 1 ...
// `real`, then zero points up to `count`. Returns the last real entry (real * base) in `last`.
bool write_row(const secp256k1_context* ctx, const secp256k1_pubkey& base, std::uint64_t real,
               std::uint64_t count, std::uint64_t* out, secp256k1_pubkey& last) noexcept {
  secp256k1_pubkey entry = base;
  for (std::uint64_t j = 0; j < real; ++j) {
    if (j > 0) {
      secp256k1_pubkey next;
      if (!add(ctx, next, entry, base))
        return false;
      entry = next;
    }
    if (!write_point(ctx, entry, out + KYV_POINT_U64 * j))
      return false;
  }
  if (count > real) {
    std::memset(out + KYV_POINT_U64 * real, 0, (count - real) * KYV_POINT_U64 * sizeof *out);
  }
  last = entry;
  return true;
}

// Real points of row `row` of a uniform window (the last row holds only the bits left of 256).
std::uint64_t real_entries(std::uint32_t window, std::uint32_t row) noexcept {
  const std::uint32_t digits = KYV_DIGITS_FOR(window);
  return row + 1 == digits ? KYV_LAST_ENTRIES_FOR(window) : KYV_ENTRIES_FOR(window);
}

// pow64, pow128 and pow256 with 8-bit rows, one after the other (43,008 words). Throws
// std::bad_alloc before writing a part whose temporary table cannot be allocated.
void write_power_part8(std::uint64_t* out) {
  out += kyv::detail::power_table<Mod<1, 1469>>(out);
  out += kyv::detail::power_table<Mod<2, 15449>>(out);
  (void)kyv::detail::power_table<Mod256>(out);
}

bool valid_pow256_bits(std::uint32_t bits) noexcept {
  return bits == 8 || bits == 12 || bits == 16 || bits == 20 || bits == 22 || bits == 24;
}

void store(const UInt<4>& value, std::uint64_t* out) noexcept {
  for (std::size_t l = 0; l < 4; ++l)
    out[l] = value.v[l];
}

}  // namespace

extern "C" {

int kyvhash_initialize(int mode) {
  try {
    kyv::configure(mode != 0 ? kyv::Mode::Fast : kyv::Mode::Compact);
    kyv::initialize();
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

int kyvhash_hash(const uint8_t* data, uint64_t length, uint8_t* output) {
  try {
    const kyv::Digest digest = kyv::kyvhash(data, length);
    std::memcpy(output, digest.data(), digest.size());
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

int kyvhash_hash_many(const uint8_t* data, uint64_t length, uint64_t count, uint8_t* output) {
  try {
    // Groups of four through the batch, so no allocation is needed for any count.
    constexpr uint64_t group = kyv::detail::mix_batch;
    std::array<kyv::Digest, group> digests;
    for (uint64_t i = 0; i < count; i += group) {
      const uint64_t n = count - i < group ? count - i : group;
      const uint8_t* at = data == nullptr ? data : data + i * length;
      kyv::kyvhash_many(at, length, std::span(digests.data(), n));
      std::memcpy(output + 32 * i, digests.data(), 32 * n);
    }
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

int kyvhash_mix(const uint8_t* data, uint64_t length, uint8_t* output) {
  try {
    const std::array<std::uint8_t, 32> digest = kyv::kyvmix(data, length);
    std::memcpy(output, digest.data(), digest.size());
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

uint64_t kyvhash_table_bytes(void) {
  return kyv::build_info().table_bytes;
}

const char* kyvhash_product_path(void) {
  return kyv::detail::path_name(kyv::detail::best_path()).data();  // the names are literals
}

uint32_t kyvhash_gpu_rows(uint32_t window) {
  return window == 0 ? 0 : static_cast<uint32_t>(KYV_DIGITS_FOR(static_cast<uint64_t>(window)));
}

uint64_t kyvhash_gpu_row_u64(uint32_t window) {
  if (window > 31)
    return 0;
  return static_cast<uint64_t>((uint32_t{1} << window) - 1) * KYV_POINT_U64;
}

uint64_t kyvhash_gpu_part_u64(uint32_t window, int curve) {
  if (curve == 0)
    return kPower8Words;
  return uint64_t{kyvhash_gpu_rows(window)} * kyvhash_gpu_row_u64(window);
}

uint64_t kyvhash_gpu_power_u64(uint32_t bits) {
  return valid_pow256_bits(bits) ? KYV_POWER_U64_FOR(bits) : 0;
}

int kyvhash_gpu_power_tables(uint32_t bits, uint64_t* destination, uint64_t count) {
  if (count == 0 || bits > 24 || !valid_pow256_bits(bits) || count != kyvhash_gpu_power_u64(bits)) {
    return kRejected;
  }
  try {
    if (bits == 8) {
      write_power_part8(destination);
      return kOk;
    }
    destination += kyv::detail::power_table<Mod<1, 1469>>(destination);
    destination += kyv::detail::power_table<Mod<2, 15449>>(destination);
    // Row i holds a^d for the row base a = g256^(2^(bits*i)); the next base is a^(2^bits).
    const std::uint64_t entries = std::uint64_t{1} << bits;
    const std::uint32_t rows = KYV_POW256_ROWS_FOR(bits);
    UInt<4> a = kyv::detail::constants::g256;
    for (std::uint32_t i = 0; i < rows; ++i) {
      UInt<4> e{{1, 0, 0, 0}};
      store(e, destination);
      for (std::uint64_t d = 1; d < entries; ++d) {
        e = Mod256::mul(e, a);
        store(e, destination + 4 * d);
      }
      a = Mod256::mul(e, a);
      destination += 4 * entries;
    }
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

int kyvhash_gpu_table_part(uint32_t window, int part, uint64_t* destination, uint64_t count) {
  if (window < 2 || window > 20 || part < 0 || part > 4)
    return kRejected;
  if (part == 0 ? count != kPower8Words : count != kyvhash_gpu_part_u64(window, part)) {
    return kRejected;
  }
  try {
    if (part == 0) {
      write_power_part8(destination);
      return kOk;
    }
    const Context ctx = make_context();
    if (!ctx)
      return kFailed;
    secp256k1_pubkey base;
    if (!parse_point(ctx.get(), part - 1, base))
      return kFailed;
    const std::uint32_t digits = kyvhash_gpu_rows(window);
    const std::uint64_t entries = KYV_ENTRIES_FOR(window);
    for (std::uint32_t i = 0; i < digits; ++i) {
      secp256k1_pubkey last;
      std::uint64_t* row = destination + i * entries * KYV_POINT_U64;
      if (!write_row(ctx.get(), base, real_entries(window, i), entries, row, last)) {
        return kFailed;
      }
      if (i + 1 < digits) {
        // (2^w - 1) * B + B = 2^w * B, the base of the next row.
        secp256k1_pubkey next;
        if (!add(ctx.get(), next, last, base))
          return kFailed;
        base = next;
      }
    }
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

int kyvhash_gpu_curve_row(uint32_t window, int curve, uint32_t row, uint64_t* destination,
                          uint64_t count) {
  if (window < 2 || window > 24 || curve < 0 || curve > 3 || row >= kyvhash_gpu_rows(window) ||
      count != kyvhash_gpu_row_u64(window)) {
    return kRejected;
  }
  try {
    const Context ctx = make_context();
    if (!ctx)
      return kFailed;
    secp256k1_pubkey base;
    if (!parse_point(ctx.get(), curve, base))
      return kFailed;
    if (row > 0 && !multiply(ctx.get(), base, power_of_two(window * row)))
      return kFailed;
    secp256k1_pubkey last;
    if (!write_row(ctx.get(), base, real_entries(window, row), KYV_ENTRIES_FOR(window), destination,
                   last)) {
      return kFailed;
    }
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

int kyvhash_gpu_point(int curve, uint32_t bit, uint64_t mult, uint64_t* output) {
  if (bit > 255 || mult == 0 || curve < 0 || curve > 3)
    return kRejected;
  try {
    const Context ctx = make_context();
    if (!ctx)
      return kFailed;
    secp256k1_pubkey point;
    if (!parse_point(ctx.get(), curve, point))
      return kFailed;
    if (bit != 0 && !multiply(ctx.get(), point, power_of_two(bit)))
      return kFailed;
    if (mult != 1) {
      std::array<std::uint8_t, 32> scalar{};
      for (int i = 0; i < 8; ++i)
        scalar[24 + i] = static_cast<std::uint8_t>(mult >> (56 - 8 * i));
      if (!multiply(ctx.get(), point, scalar))
        return kFailed;
    }
    return write_point(ctx.get(), point, output) ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}

}  // extern "C"
