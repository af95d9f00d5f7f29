#pragma once
// The table windows beside the tuning's state machine: their display names, their digit plans
// and table sizes, which bigger windows fit a card, and the tuning file that remembers per card
// which window the tuning chose.
//
// Everything but the file is pure. The file: `read_all` never fails loudly (missing or broken
// reads as empty); `remember` replaces the file whole through a temporary file beside it. The
// process's one `TuningFile`, made at start-up, takes its own lock around each of these, so
// workers finishing together all end up in it. Other processes are not locked out; the rename
// makes a reader see the old or the new file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuning/window_code.hpp"

namespace tuning {

// What a window code stands for.
struct WindowShape {
  bool signed_digits = false;           // the signed-digit family (codes from 100 on)
  std::uint32_t bits = 0;               // the window's width
  std::uint32_t nonces_per_thread = 1;  // nonces one kernel thread tries: 16 signed, else 1
  friend bool operator==(const WindowShape&, const WindowShape&) = default;
};

[[nodiscard]] constexpr WindowShape shape(WindowCode window) noexcept {
  return {.signed_digits = window.signed_digits(),
          .bits = window.bits(),
          .nonces_per_thread = window.signed_digits() ? 16U : 1U};
}

// One digit of a window's curve tables.
struct Row {
  std::uint64_t entries = 0;  // table entries of the digit
  std::uint64_t count = 0;    // entries the digit can reach (fewer only for a short last digit)
  std::uint32_t bit = 0;      // the digit's lowest bit in the 256-bit scalar
  friend bool operator==(const Row&, const Row&) = default;
};

// The digit plan, lowest bits first: codes 2 to 20, 22, 24, 117, 120, 122 and 124; none for
// every other code.
[[nodiscard]] std::optional<std::vector<Row>> rows(WindowCode window);

// Bytes of a CUDA card's table buffer: 256 per curve-table entry (four curves of 64 bytes) plus
// the power tables with 16-bit rows in the 256-bit one (33,636,352 bytes); none without a plan.
[[nodiscard]] std::optional<std::uint64_t> table_bytes(WindowCode window);

inline constexpr std::uint64_t HEADROOM_BYTES = 1ULL << 30;
// The bigger windows a card may measure, in the order they are tried.
inline constexpr WindowCode CANDIDATE_ORDER[] = {WindowCode{124}, WindowCode{122}, WindowCode{120},
                                                 WindowCode{117}, WindowCode{24},  WindowCode{22},
                                                 WindowCode{20},  WindowCode{19},  WindowCode{18}};

// Whether `parts` together take at most `budget` bytes, summed exactly: a driver's figures may
// be anything, and a sum past 2^64 - 1 fits no budget.
[[nodiscard]] bool fits(std::uint64_t budget, std::initializer_list<std::uint64_t> parts);

// The windows of CANDIDATE_ORDER whose need `fits` the budget: their table_bytes, 1 GiB of
// headroom and the local memory their kernels would take on the card (`local_memory`; none: 0),
// which is where the signed-digit kernels' larger frames count, and only there.
using LocalMemoryOf = std::function<std::uint64_t(WindowCode)>;
[[nodiscard]] std::vector<WindowCode> candidates(std::uint64_t budget,
                                                 const LocalMemoryOf& local_memory = nullptr);

// One remembered decision.
struct Choice {
  WindowCode window{16};  // the window to use (16 when no candidate won)
  double start_rate = 0;  // hashes per second of window 16 the decision rests on
  WindowCode tried;       // the last window measured or tried against 16 (code 0: none)
  double tried_rate = 0;  // its rate (0 when not measured)
  friend bool operator==(const Choice&, const Choice&) = default;
};

using Choices = std::map<std::string, Choice>;

// "{} | {} MiB | driver {} | kyv-miner {}" with the backend's name, the card's total memory in
// whole MiB, the driver version ("unknown" when empty) and this build's version.
[[nodiscard]] std::string card_key(std::string_view backend_name, std::uint64_t total_mib,
                                   std::string_view driver);

// Where the file lives: KYV_TUNING_FILE as it is when set and not empty; else
// "kyv-miner/tuning.json" in the per-user state folder (platform::user_state_folder); else none.
[[nodiscard]] std::optional<std::filesystem::path> file();

// The temporary file beside `path`: its extension replaced by "json.tmp".
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);

// The file's choices by card key; empty when the file is missing, unreadable, larger than
// MAX_FILE_BYTES, not UTF-8, not one JSON value (only white space may follow it), nested deeper
// than MAX_JSON_DEPTH or not the format (a choice missing one of its four members, giving one of
// them twice or of the wrong type, a window outside 32 bits). Other members of a choice are
// ignored, repeated or not. A card key given twice keeps its last value. Prints nothing.
inline constexpr std::uintmax_t MAX_FILE_BYTES = 4U << 20;
inline constexpr std::size_t MAX_JSON_DEPTH = 16;  // the format nests 2 deep
[[nodiscard]] Choices read_all(const std::filesystem::path& path);

// The file's text for `choices`: two-space indentation, members of a choice in the order window,
// start_rate, tried, tried_rate, rates in their shortest exact decimal form, no final line end.
[[nodiscard]] std::string serialise(const Choices& choices);

// Sets choices[key] in the file at file(), keeping every other card's entry: "no cache
// directory" without a path, else the first failing step as "{}: {}" with the folder, the
// temporary file or the file and the system's text. A temporary file written but not renamed
// stays behind; the old file is unchanged unless the rename succeeded. Takes no lock: callers
// that share the file go through one TuningFile.
[[nodiscard]] std::expected<void, std::string> remember(const std::string& key,
                                                        const Choice& choice);
// The same at an explicit path.
[[nodiscard]] std::expected<void, std::string> remember_at(const std::filesystem::path& path,
                                                           const std::string& key,
                                                           const Choice& choice);

// The tuning file of the process: its path, fixed when made, and the lock around every
// read-modify-write of it and every read for a decision. Start-up makes one and hands it to
// every GPU worker; any thread may call it.
class TuningFile {
 public:
  // The file at `path`; none: there is no folder for it (file() found none).
  explicit TuningFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  TuningFile(const TuningFile&) = delete;
  TuningFile& operator=(const TuningFile&) = delete;

  // The choice remembered for the card `key`, read_all's view of the file; none without a path.
  [[nodiscard]] std::optional<Choice> recall(const std::string& key) const;
  // remember_at at the path: "no cache directory" without one.
  [[nodiscard]] std::expected<void, std::string> remember(const std::string& key,
                                                          const Choice& choice);

 private:
  const std::optional<std::filesystem::path> path_;
  mutable std::mutex lock_;
};

}  // namespace tuning
