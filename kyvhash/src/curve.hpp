// Fixed-base secp256k1 point tables: a scalar multiple of a fixed point is one libsecp256k1 sum
// of at most `digits` precomputed points, one per nonzero w-bit digit of the scalar.
//
// The tables are built with libsecp256k1, through its public API, and keep its public-key form.
// A product sums its selected points with the library's own field arithmetic in Jacobian
// coordinates (secp_field.hpp), one inversion for up to four products. The library uses one
// libsecp256k1 context (`context()`), created on first use and only read afterwards, so any
// number of threads may multiply at once without a lock.
//
// Every table of a process shares one window, fixed when the first table is constructed; until
// then `kyv::configure` may change it.
#pragma once

#include <secp256k1.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "uint.hpp"

namespace kyv::detail {

// An affine secp256k1 point (or the invalid-point constant), coordinates as 256-bit integers,
// limbs least significant first.
struct Point {
  UInt<4> x;
  UInt<4> y;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

namespace constants {

// The fixed points of KYVMix (H, J, K, L) and KYVFold (G, the standard generator).
inline constexpr UInt<4> H_x =
    from_hex<4>("01f2a7758a894831908da9d9fc9974a3c68d19daac88c4f29e376c2727dd1f51");
inline constexpr UInt<4> H_y =
    from_hex<4>("0451ca57637f54107233f2f21a81f7dabc11f967389e16f3e63515bdc148278a");
inline constexpr UInt<4> J_x =
    from_hex<4>("5ef83d753a1c8f8b992bccdf95badacc54886da7a336b8e56c9d0eb3936b3d02");
inline constexpr UInt<4> J_y =
    from_hex<4>("ce9c40d1d51301d7933f6e2d1a12f2c26703e3e3b5feac898ceac5c945d05d5f");
inline constexpr UInt<4> K_x =
    from_hex<4>("304053761b5b7b89577fb84108c5b1a90ed27c06fd39ac546b1be2d29086a7d4");
inline constexpr UInt<4> K_y =
    from_hex<4>("2466a619190c993b840bb99184802f35f5b289ad67aa61cae821f1712c441b58");
inline constexpr UInt<4> L_x =
    from_hex<4>("00830b79c191b3a74e671752e4325abb1a4dfd84ef6e506f967eeae175b44f54");
inline constexpr UInt<4> L_y =
    from_hex<4>("1c79c0c4acfbe7b4adf19e234da0ef8bf5bb0790dc35d7b2dd4ceb9296544e56");
inline constexpr UInt<4> G_x =
    from_hex<4>("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
inline constexpr UInt<4> G_y =
    from_hex<4>("483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");

// The secp256k1 field prime 2^256 - 2^32 - 977.
inline constexpr UInt<4> field_prime =
    from_hex<4>("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");

// The result for a scalar that is 0 modulo n. Its x is the field prime, which no curve point
// has, so it can never be mistaken for a real multiple.
inline constexpr UInt<4> INVALID_POINT_x = field_prime;
inline constexpr UInt<4> INVALID_POINT_y =
    from_hex<4>("0f63cbbb426c5da1ae3609da2bb48f73cca6988067678d8db0d1596d3e58acfd");
inline constexpr Point INVALID_POINT{INVALID_POINT_x, INVALID_POINT_y};

// The group order n of G.
inline constexpr UInt<4> curve_order =
    from_hex<4>("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

}  // namespace constants

// The library's one libsecp256k1 context (no flags). Created on first use, thread-safe; throws
// std::bad_alloc when creation fails, and the next call tries again. Destroyed at process exit,
// after every table that was built (tables register their own exit handlers later).
[[nodiscard]] const secp256k1_context* context();

// The window every curve table of the process uses. The first call takes `config_mutex`, sets
// the configuration lock and keeps the configured window for the rest of the process; a failure
// to take the mutex throws std::system_error and the next call tries again.
[[nodiscard]] std::uint32_t active_window();

// The configured window (10 until `kyv::configure` changes it): a plain atomic read without the
// mutex, never throws.
[[nodiscard]] std::uint32_t configured_window() noexcept;

// Stores `window` as the configured window under `config_mutex`. Once the window is fixed (see
// `active_window`), only the same window is accepted: any other throws std::logic_error "KYV mode
// cannot change after initialization" and changes nothing. Windows outside 1 … 24 throw
// std::invalid_argument. Called by `kyv::configure` (10 or 16); tests use small windows.
void configure_window(std::uint32_t window);

// The fixed-base table of one point P for the active window w: row i holds b·2^(w·i)·P for
// b = 1 … 2^w − 1 (the last row only up to the bits left of a 256-bit scalar). Immutable after
// construction; read by any number of threads at once. Owns its points (64-byte aligned).
class CurveTable {
 public:
  // Builds the table of the point (x, y). Fixes the window on the first construction in the
  // process. Throws std::runtime_error "Invalid KYV curve constant" when (x, y) is not on the
  // curve, "KYV curve table failure" when a point sum fails, std::bad_alloc when the points
  // cannot be allocated; a half-built table is freed as the exception leaves. Large tables are
  // built on several threads; the points are the same either way.
  CurveTable(const UInt<4>& x, const UInt<4>& y);

  // Immutable and never moved: a moved-from table would hold no points.
  CurveTable(const CurveTable&) = delete;
  CurveTable& operator=(const CurveTable&) = delete;
  ~CurveTable() = default;

  // (k mod n)·P as affine coordinates, or the invalid point when k ≡ 0 (mod n). Throws
  // std::runtime_error "KYV point combination failed" when the sum ends at infinity, or "KYV
  // point serialization failed" when reading a point fails (neither happens for a valid
  // table). No allocation, no lock.
  [[nodiscard]] Point operator()(const UInt<4>& k) const;

  [[nodiscard]] std::uint32_t window() const noexcept { return window_; }
  [[nodiscard]] std::uint32_t digits() const noexcept { return digits_; }
  [[nodiscard]] std::uint32_t entries() const noexcept { return entries_; }
  [[nodiscard]] std::uint32_t last_entries() const noexcept { return last_entries_; }
  // T = entries·(digits − 1) + last_entries.
  [[nodiscard]] std::size_t size() const noexcept {
    return std::size_t{entries_} * (digits_ - 1) + last_entries_;
  }
  // The point at `index` (row i, digit value b at index i·entries + b − 1), index < size().
  [[nodiscard]] const secp256k1_pubkey& point(std::size_t index) const noexcept {
    return points_[index];
  }
  // The same point as affine coordinates, canonical. Read straight from the stored key where
  // the construction found libsecp256k1 keeping the coordinates as little-endian limbs, else
  // through its serialisation (then it may throw like `to_point`).
  [[nodiscard]] Point affine_point(std::size_t index) const;

 private:
  struct AlignedFree {
    void operator()(secp256k1_pubkey* p) const noexcept;
  };

  std::uint32_t window_;
  std::uint32_t digits_;
  std::uint32_t entries_;
  std::uint32_t last_entries_;
  bool raw_points_ = false;  // a key's bytes are x and y as limbs, least significant first
  std::unique_ptr<secp256k1_pubkey[], AlignedFree> points_;
};

// (k[c] mod n)·P_c for the four tables at once, each result the same as `tables[c](k[c])`: the
// four sums run side by side in Jacobian coordinates and share one field inversion on the way
// back to affine ones. Throws std::runtime_error "KYV point combination failed" when a sum of
// a nonzero scalar ends at infinity (not for a valid table). No allocation, no lock. P is the
// field products' path (instantiated for every path of KYV_PRODUCT_PATHS; the caller checks
// the processor runs it).
template <Path P = default_path>
[[nodiscard]] std::array<Point, 4> multiply4(const std::array<CurveTable, 4>& tables,
                                             const std::array<UInt<4>, 4>& k);

// multiply4 for B sets of four scalars at once, out[b] the same as `multiply4(tables, k[b])`:
// all 4·B sums run side by side as pairwise sums of affine points, each level of the 4·B sums
// sharing one field inversion (for tables of at most 32 digits; longer ones take multiply4's
// Jacobian sums, all sharing one inversion). Instantiated for B = 4 and every path; throws like
// multiply4. No allocation, no lock.
template <Path P, std::size_t B>
[[nodiscard]] std::array<std::array<Point, 4>, B> multiply4_many(
    const std::array<CurveTable, 4>& tables, const std::array<std::array<UInt<4>, 4>, B>& k);

// The table of the generator G, built on first use (thread-safe) with the active window and
// kept until process exit. Used by `curve_multiply` with index 4 and by KYVFold.
[[nodiscard]] const CurveTable& generator_table();

// The point of a parsed public key as affine coordinates (from its uncompressed serialisation).
// Throws std::runtime_error "KYV point serialization failed" when serialising fails.
[[nodiscard]] Point to_point(const secp256k1_pubkey& key);

}  // namespace kyv::detail
