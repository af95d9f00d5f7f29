// The miner's one way into the proof-of-work library (module `kyvhash`).
//
// It sits on the flat `kyvhash_` functions and adds:
// - a once-only initialisation that builds the CPU tables in the configured mode and proves them
//   against the node's test vectors (`initialize`), and a non-blocking look at its outcome
//   (`status`);
// - a reader-writer lock around every hash, taken exclusively by an exit handler so that no
//   thread hashes while the tables are torn down at process exit;
// - owning forms of the GPU table builders (`gpu_point`, `gpu_power_tables_bits`, `gpu_tables`);
// - `InitError`, whose text the miner prints wherever the CPU declines KYVHash work.
//
// Every function may be called from any thread unless its comment says otherwise. Results are
// owned copies; nothing returned refers into the module's state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kyvhash {

// The CPU table mode: Compact (window 10, about 7 MiB) or Fast (window 16, about 256 MiB).
enum class Mode : std::uint8_t { Compact = 0, Fast = 1 };

// "Compact" or "Fast".
[[nodiscard]] std::string_view mode_name(Mode mode) noexcept;

// Why the CPU cannot hash KYVHash. Copyable value.
class InitError {
 public:
  // The library could not build its tables in `mode` (its initialisation returned nonzero).
  struct Build {
    Mode mode;
    friend bool operator==(const Build&, const Build&) = default;
  };
  // A test vector hashed to the wrong digest. `input` is the vector's input as hexadecimal text
  // ("(empty)" for the empty input), `computed` the digest this build gave (64 lowercase hex
  // digits), `expected` the digest the vector holds.
  struct Mismatch {
    std::string input;
    std::string computed;
    std::string expected;
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
  };

  InitError(Build build) : reason_(std::move(build)) {}           // NOLINT: implicit on purpose
  InitError(Mismatch mismatch) : reason_(std::move(mismatch)) {}  // NOLINT

  [[nodiscard]] const std::variant<Build, Mismatch>& reason() const noexcept { return reason_; }

  // The display text, e.g. "could not build the KYVHash fast tables (~256 MiB) - out of memory?"
  // or "this build computes KYVHash incorrectly - report it. The node's test vector for input
  // … gave …, expected …".
  [[nodiscard]] std::string text() const;

  // Same variant with equal contents. Out of line: inlined variant comparisons draw false
  // maybe-uninitialized warnings from g++ 12 in sanitizer builds.
  friend bool operator==(const InitError& a, const InitError& b);

 private:
  std::variant<Build, Mismatch> reason_;
};

// The outcome of the one initialisation: success or why it failed.
using Outcome = std::expected<void, InitError>;

// Selects the mode of the one initialisation: true for Fast, false (the default) for Compact.
// Only meaningful before the first `initialize` and before any hash; start-up calls it before
// starting any thread that could hash.
void configure(bool fast) noexcept;

// Builds and self-tests the tables once per process and returns (a copy of) the outcome. The
// first caller runs the build; concurrent callers block until it has finished. A failed outcome
// is final: it is never retried.
[[nodiscard]] Outcome initialize();

// The outcome if the initialisation has finished, else nothing (not started or still building).
// Never blocks and never starts the initialisation; cheap enough for watchdog loops.
[[nodiscard]] std::optional<Outcome> status();

// KYVHash of `data`, under a shared hold of the hashing lock. Does not look at the
// initialisation: the first hash of a process builds the tables itself (in the configured mode),
// so callers that must not trigger that ask `status` or `initialize` first. A library failure is a
// broken invariant: the calling thread ends with a fatal error (see `fatal_error`). After the exit
// handler has run, the call blocks until the process is gone.
[[nodiscard]] std::array<std::uint8_t, 32> raw_hash(std::span<const std::uint8_t> data);

// KYVHash of out.size() inputs of `length` bytes each, laid end to end in `data` (which holds
// exactly out.size() · length bytes): out[i] as `raw_hash` of input i, four at a time for less
// than four single hashes (`kyvhash_hash_many`). Same hold, failure and exit behaviour as
// `raw_hash`.
void raw_hash_many(std::span<const std::uint8_t> data, std::size_t length,
                   std::span<std::array<std::uint8_t, 32>> out);

// Bytes of the CPU tables of the configured mode (about 7 MiB or 256 MiB).
[[nodiscard]] std::uint64_t table_bytes() noexcept;

// The CPU arithmetic's instruction path, "baseline", "bmi2_adx", "avx2" or "avx512_ifma"
// (`kyvhash_product_path`: KYV_PRODUCT_PATH may narrow it, read once).
[[nodiscard]] std::string_view product_path() noexcept;

// A test vector whose input is a block header.
struct HeaderVector {
  std::array<std::uint8_t, 80> header;
  std::array<std::uint8_t, 32> digest;
};

// The node's test vectors with an 80-byte input, in table order (two of them).
[[nodiscard]] std::vector<HeaderVector> header_vectors();

// mult · 2^bit · P for the fixed point P of `curve` (0 to 3: H, J, K, L) as eight words: x limbs
// 0 to 3, then y limbs 0 to 3, least significant first. Error text "no point {mult} * 2^{bit} on
// curve {curve} ({code})" for a curve above 3, a bit above 255 or mult 0.
[[nodiscard]] std::expected<std::array<std::uint64_t, 8>, std::string> gpu_point(
    std::size_t curve, std::uint32_t bit, std::uint64_t mult);

// The power part of the GPU table buffer with pow256 rows of `bits` bits (8, 12, 16, 20, 22 or
// 24; the 24-bit part is about 5.9 GB). Error texts "no power tables with {bits}-bit rows" for
// another width, "could not allocate the KYVHash power tables (…)" when the buffer cannot be
// had, "building the KYVHash power tables ({bits}-bit rows) failed ({code})".
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> gpu_power_tables_bits(
    std::uint32_t bits);

// The whole GPU table buffer for a uniform window of 2 to 20 bits (power part with 8-bit rows,
// then the tables of H, J, K, L), built row by row on all processors. Blocks the caller until the
// build has ended; uses short-lived threads of its own. Error texts "no GPU tables for a window
// of {w} bits" (allocates nothing), "could not allocate the KYVHash GPU tables (…)" (about
// 3.5 GB at window 20; the caller decides, the process goes on) and "building the KYVHash GPU
// tables (window {w}) failed".
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> gpu_tables(
    std::uint32_t window);

// Decodes hexadecimal text (either letter case), two digits a byte; an odd last digit is a byte
// of its own. Meant for the built-in vectors: a character that is not a hexadecimal digit ends the
// calling thread with the fatal error "vector hex".
[[nodiscard]] std::vector<std::uint8_t> from_hex(std::string_view text);

// The run behind `initialize`: builds the tables in the configured mode, hashes the four test
// vectors, and on success registers `stop_hashing_at_exit` as an exit handler. Runs once per
// process through `initialize`; not meant to be called directly.
[[nodiscard]] Outcome build_and_check();

// The exit handler: takes the hashing lock exclusively, waiting for hashes in progress, and keeps
// it for the rest of the process. Registered by a successful `build_and_check`.
void stop_hashing_at_exit() noexcept;

// Ends the calling thread with a fatal error: writes `message` and a line end to standard error,
// then ends this thread alone; on the process's main thread it flushes the standard streams and
// ends the process with exit status 101. On POSIX the ending thread's stack is unwound (held locks
// are released; a noexcept frame on the way ends the whole process); on Windows it is not, so a
// caller releases its locks before calling.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace kyvhash
