#pragma once
// Algorithms, their ids and their names, as every text and event line shows them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace shared {

inline constexpr std::size_t ALGO_COUNT = 3;

// An algorithm by its id: 0 SHA256d, 1 SHA3-256t, 2 KYVHash; 255 (ALGO_NONE) only in the
// current algorithm before the first job. Only KYVHash is mined. A plain value: any thread may
// copy and compare it.
class Algo {
 public:
  constexpr explicit Algo(std::uint8_t id) noexcept : id_(id) {}

  // The id as a job's version gives it and the events carry it.
  [[nodiscard]] constexpr std::uint8_t id() const noexcept { return id_; }
  // One of the ALGO_COUNT algorithms: not none, nor an id no algorithm has.
  [[nodiscard]] constexpr bool known() const noexcept { return id_ < ALGO_COUNT; }
  // Its place in a table of ALGO_COUNT entries, one an algorithm; for known ones only.
  [[nodiscard]] constexpr std::size_t index() const noexcept { return id_; }

  friend constexpr bool operator==(Algo, Algo) noexcept = default;

 private:
  std::uint8_t id_;
};

inline constexpr Algo ALGO_SHA256D{0};
inline constexpr Algo ALGO_SHA3{1};
inline constexpr Algo ALGO_KYVHASH{2};
inline constexpr Algo ALGO_NONE{255};

// Every known algorithm, in id order.
inline constexpr std::array<Algo, ALGO_COUNT> ALGOS = {ALGO_SHA256D, ALGO_SHA3, ALGO_KYVHASH};

// The names shown in every text and event line, in id order.
inline constexpr std::array<std::string_view, ALGO_COUNT> ALGO_NAMES = {"SHA256d", "SHA3-256t",
                                                                        "KYVHash"};

// One value for each known algorithm, indexed by it (known algorithms only).
template <class T>
struct PerAlgo {
  std::array<T, ALGO_COUNT> values{};

  [[nodiscard]] constexpr T& operator[](Algo algo) noexcept { return values[algo.index()]; }
  [[nodiscard]] constexpr const T& operator[](Algo algo) const noexcept {
    return values[algo.index()];
  }
  [[nodiscard]] constexpr auto begin() noexcept { return values.begin(); }
  [[nodiscard]] constexpr auto end() noexcept { return values.end(); }
  [[nodiscard]] constexpr auto begin() const noexcept { return values.begin(); }
  [[nodiscard]] constexpr auto end() const noexcept { return values.end(); }
};

// The name of an algorithm; "none" for ALGO_NONE and any other id outside the table.
[[nodiscard]] constexpr std::string_view algo_name(Algo algo) noexcept {
  return algo.known() ? ALGO_NAMES[algo.index()] : std::string_view("none");
}

}  // namespace shared
