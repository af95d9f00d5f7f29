// The choice of candidate windows and the tuning file. The fuzzer's first FIGURE_BYTES bytes are
// figures (zeros once they run out), the rest is the content of tuning.json.
//
// The choice. Figures: a budget, then the local memory of each window of CANDIDATE_ORDER, each
// as a kind byte and eight bytes little-endian; the kinds make figures near 2^64, needs at
// 2^64 - 1 and budgets at a window's need as likely as any other. Model: a window is kept when its
// need (its table bytes, 1 GiB of headroom and its local memory, summed in 128 bits) is at most the
// budget, the kept windows in CANDIDATE_ORDER; and parts fit a budget when their 128-bit sum is
// at most it.
//
// The file. Model: whatever the file holds, the choices read from it are written back in the
// file's format and read back equal; writing that text again gives the same bytes; remembering
// one more card keeps every choice that was read and adds that card's; members a choice does not
// read change nothing when added, repeated or not.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_files.hpp"
#include "tuning/tuning.hpp"

namespace {

namespace fs = std::filesystem;
using Wide = unsigned __int128;

constexpr std::uint64_t LARGEST = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t WINDOWS = std::size(tuning::CANDIDATE_ORDER);
constexpr std::size_t FIGURE_BYTES = 9 * (1 + WINDOWS);

// The bytes of the figures, read front to back; zeros once they run out.
struct Figures {
  std::string_view bytes;
  std::size_t at = 0;

  std::uint8_t byte() {
    return at < bytes.size() ? static_cast<std::uint8_t>(bytes[at++]) : std::uint8_t{0};
  }
  std::uint64_t wide() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v |= std::uint64_t{byte()} << (8 * i);
    }
    return v;
  }
};

Wide need_without_local(std::size_t i) {
  return Wide{tuning::table_bytes(tuning::CANDIDATE_ORDER[i]).value_or(0)} + tuning::HEADROOM_BYTES;
}

// `exact` + `step`, or the nearest end of the 64-bit range.
std::uint64_t near(Wide exact, int step) {
  const Wide moved =
      step < 0 ? (exact < Wide(-step) ? Wide{0} : exact - Wide(-step)) : exact + Wide(step);
  return moved > LARGEST ? LARGEST : static_cast<std::uint64_t>(moved);
}

// Kinds, by the kind byte's last two bits: 0 the eight bytes as they are, 1 2^64 - 1 less their
// low 32 bits, 2 their low 36 bits (below 64 GiB, a card's size), 3 `edge` moved by -3 to +3.
std::uint64_t figure(std::uint8_t kind, std::uint64_t raw, Wide edge) {
  switch (kind & 3) {
    case 0:
      return raw;
    case 1:
      return LARGEST - (raw & 0xFFFF'FFFF);
    case 2:
      return raw & ((std::uint64_t{1} << 36) - 1);
    default:
      return near(edge, static_cast<int>(raw % 7) - 3);
  }
}

void check_the_choice(std::string_view bytes) {
  Figures in{bytes};
  const std::uint8_t budget_kind = in.byte();
  const std::uint64_t budget_raw = in.wide();
  // A window's local memory at its edge puts its need at 2^64 - 1.
  std::array<std::uint64_t, WINDOWS> local{};
  for (std::size_t i = 0; i < WINDOWS; ++i) {
    const std::uint8_t kind = in.byte();
    local[i] = figure(kind, in.wide(), Wide{LARGEST} - need_without_local(i));
  }
  // The budget's edge is the need of the window the raw bytes name.
  const std::size_t named = static_cast<std::size_t>((budget_raw >> 8) % WINDOWS);
  const std::uint64_t budget =
      figure(budget_kind, budget_raw, need_without_local(named) + local[named]);

  std::vector<tuning::WindowCode> expected;
  for (std::size_t i = 0; i < WINDOWS; ++i) {
    if (need_without_local(i) + local[i] <= budget) {
      expected.push_back(tuning::CANDIDATE_ORDER[i]);
    }
  }
  const auto local_of = [&local](tuning::WindowCode w) {
    const auto* at =
        std::find(std::begin(tuning::CANDIDATE_ORDER), std::end(tuning::CANDIDATE_ORDER), w);
    FUZZ_CHECK(at != std::end(tuning::CANDIDATE_ORDER));
    return local[static_cast<std::size_t>(at - std::begin(tuning::CANDIDATE_ORDER))];
  };
  FUZZ_CHECK(tuning::candidates(budget, local_of) == expected);
  FUZZ_CHECK(tuning::fits(budget, {local[0], local[1], local[2]}) ==
             (Wide{local[0]} + local[1] + local[2] <= budget));
}

// The text of `choices` with a member no choice reads put twice into every choice object.
std::string with_ignored_members(const tuning::Choices& choices) {
  std::string text = tuning::serialise(choices);
  const std::string opening = "\": {\n";
  for (std::size_t at = text.find(opening); at != std::string::npos;
       at = text.find(opening, at + 1)) {
    text.insert(at + opening.size(), "\"x\": 1, \"x\": [2], ");
  }
  return text;
}

void check_the_file(std::string_view bytes) {
  static const ScratchFolder scratch("tuning");
  const fs::path& folder = scratch.path();
  const fs::path path = folder / "tuning.json";
  write_file(path, bytes);
  const tuning::Choices read = tuning::read_all(path);

  const std::string text = tuning::serialise(read);
  write_file(path, text);
  const tuning::Choices again = tuning::read_all(path);
  FUZZ_CHECK(again == read);
  FUZZ_CHECK(tuning::serialise(again) == text);

  if (!read.empty()) {
    write_file(path, with_ignored_members(read));
    FUZZ_CHECK(tuning::read_all(path) == read);
  }

  write_file(path, bytes);
  const tuning::Choice choice{tuning::WindowCode{22}, 1834.2, tuning::WindowCode{22}, 1951.7};
  FUZZ_CHECK(tuning::remember_at(path, "fuzz card", choice).has_value());
  tuning::Choices expected = read;
  expected["fuzz card"] = choice;
  FUZZ_CHECK(tuning::read_all(path) == expected);
  FUZZ_CHECK(!fs::exists(tuning::temporary_path(path)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(size, FIGURE_BYTES);
  check_the_choice(bytes.substr(0, split));
  check_the_file(bytes.substr(split));
  return 0;
}
