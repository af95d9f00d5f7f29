// The process-wide tables, the library mode and the power-table writers of the GPU buffer.
#include "tables.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace kyv {

void configure(Mode mode) {
  std::uint32_t window = 0;
  switch (mode) {
    case Mode::Compact:
      window = 10;
      break;
    case Mode::Fast:
      window = 16;
      break;
    default:
      throw std::invalid_argument("Unknown KYV mode");
  }
  detail::configure_window(window);
}

void initialize() {
  (void)detail::tables();
}

std::uint64_t table_bytes(std::uint32_t window) noexcept {
  if (window == 0 || window > 32) {
    return 0;
  }
  const std::uint64_t digits = (window + 255) / window;
  const std::uint64_t entries = (std::uint64_t{1} << window) - 1;
  const std::uint64_t last_entries = (std::uint64_t{1} << (256 - window * (digits - 1))) - 1;
  const std::uint64_t points = entries * (digits - 1) + last_entries;
  constexpr std::uint64_t power_bytes =
      8 * (detail::Pow64::words + detail::Pow128::words + detail::Pow256::words);
  return power_bytes + 4 * 64 + 4 * 64 * points;
}

BuildInfo build_info() noexcept {
  const std::uint32_t window = detail::configured_window();
  return BuildInfo{window, false, table_bytes(window)};
}

}  // namespace kyv

namespace kyv::detail {
namespace {

template <class M>
struct PowerBase;
template <>
struct PowerBase<Mod<1, 1469>> {
  static constexpr UInt<1> value = constants::g64;
};
template <>
struct PowerBase<Mod<2, 15449>> {
  static constexpr UInt<2> value = constants::g128;
};
template <>
struct PowerBase<Mod<4, 36113>> {
  static constexpr UInt<4> value = constants::g256;
};

}  // namespace

// The members are built in declaration order; if a curve table throws, the ones before it are
// destroyed, which frees their points, and the function-local static in `tables()` stays unbuilt.
Tables::Tables()
    : pow64(constants::g64),
      pow128(constants::g128),
      pow256(constants::g256),
      curves{CurveTable(constants::H_x, constants::H_y), CurveTable(constants::J_x, constants::J_y),
             CurveTable(constants::K_x, constants::K_y),
             CurveTable(constants::L_x, constants::L_y)} {}

// A function-local static: thread-safe one-time construction that is retried after a throw. Its
// destructor is registered when the build completes, after the context's (created during the
// build), so at exit the points are freed (L, K, J, H) before the context is destroyed.
const Tables& tables() {
  static const Tables instance;
  return instance;
}

Point curve_multiply(std::uint32_t index, const UInt<4>& k) {
  if (index > 4) {
    throw std::invalid_argument("KYV curve point index");
  }
  if (index == 4) {
    return generator_table()(k);
  }
  return tables().curves[index](k);
}

template <class M>
std::size_t power_table(std::uint64_t* destination) {
  using Table = FixedPower<M>;
  static_assert(sizeof(typename Table::U) == 8 * Table::limbs);
  static_assert(sizeof(Table::entry) == 8 * Table::words);
  const auto table = std::make_unique<Table>(PowerBase<M>::value);
  std::memcpy(destination, table->entry.data(), sizeof(table->entry));
  return Table::words;
}

template std::size_t power_table<Mod<1, 1469>>(std::uint64_t*);
template std::size_t power_table<Mod<2, 15449>>(std::uint64_t*);
template std::size_t power_table<Mod<4, 36113>>(std::uint64_t*);

}  // namespace kyv::detail
