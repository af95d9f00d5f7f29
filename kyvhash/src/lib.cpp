// The library wrapper: the one initialisation with its self-test, the hashing lock and the owning
// GPU table builders, all on the flat interface of kyvhash.h.
#include "kyvhash/lib.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

#include "bytes.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/kyvhash.h"
#include "lib_internal.hpp"
#include "processors.hpp"
#include "thread_exit.hpp"

namespace kyvhash {
namespace {

// FAST: the mode the one initialisation asks for.
std::atomic<bool> fast_mode{false};

// Captured during static initialisation, which runs on the process's main thread.
const std::thread::id main_thread = std::this_thread::get_id();

std::atomic<unsigned> build_runs{0};

// READY: the once-only outcome cell. Never destroyed, so no exit-time destructor races a thread
// that still reads it.
struct Ready {
  std::once_flag once;
  std::optional<Outcome> outcome;
  std::atomic<bool> filled{false};
};

Ready& ready() {
  static Ready* const cell = new Ready;
  return *cell;
}

struct TestVector {
  std::string_view input;   // hexadecimal
  std::string_view digest;  // 64 lowercase hexadecimal digits
};

// The node's test vectors, in the order they are checked.
constexpr std::array<TestVector, 4> kVectors = {{
    {"00080020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
     "292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f00d2496bffff7f202a000000",
     "f22e58a1c60d911aeed01b3b28b17e4e716ac5bdfb9152b1e535604dc475a932"},
    {"00180020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
     "292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f00d2496bffff7f202a000000",
     "fce24cc88719185d2973c8d9e8573accd9b22d892da19522f76134b4885ff3ac"},
    {"", "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230"},
    {"616263", "11c2864e511b47f8d1b1a8978599f78ddb2ee8738b2ef233cccb861e7a379913"},
}};

std::string text_of(std::string_view text) {
  return std::string(text);
}
template <std::integral T>
std::string text_of(T value) {
  return std::to_string(value);
}

// The pattern with each "{}" replaced by the next argument, in order.
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  const std::array<std::string, sizeof...(Args)> parts{text_of(args)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next < parts.size()) {
      out += parts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// How a mismatching vector's input is shown: whole up to 24 bytes, else its first 24 bytes and
// "..." (whole when byte 24 would cut a UTF-8 character).
std::string shown_input(const std::string& input) {
  constexpr std::size_t kShown = 24;
  if (input.size() <= kShown)
    return input;
  const auto at = static_cast<unsigned char>(input[kShown]);
  if ((at & 0xc0) == 0x80)
    return input;
  return input.substr(0, kShown) + "...";
}

std::size_t table_threads() noexcept {
  return std::min<std::size_t>(kyv::detail::usable_processors(), 64);
}

}  // namespace

namespace detail {

std::shared_mutex& hashing() {
  static std::shared_mutex* const lock = new std::shared_mutex;
  return *lock;
}

unsigned build_and_check_runs() noexcept {
  return build_runs.load();
}

}  // namespace detail

std::string_view mode_name(Mode mode) noexcept {
  return mode == Mode::Fast ? "Fast" : "Compact";
}

std::string InitError::text() const {
  if (const auto* build = std::get_if<Build>(&reason_)) {
    const bool fast = build->mode == Mode::Fast;
    return fill("could not build the KYVHash {} tables ({}) - out of memory?",
                fast ? "fast" : "compact", fast ? "~256 MiB" : "~7 MiB");
  }
  const auto& mismatch = std::get<Mismatch>(reason_);
  return fill(
      "this build computes KYVHash incorrectly - report it. The node's test vector for input {} "
      "gave {}, expected {}",
      shown_input(mismatch.input), mismatch.computed, mismatch.expected);
}

bool operator==(const InitError& a, const InitError& b) {
  return a.reason_ == b.reason_;
}

void configure(bool fast) noexcept {
  fast_mode.store(fast);
}

Outcome build_and_check() {
  build_runs.fetch_add(1);
  const bool fast = fast_mode.load();
  if (kyvhash_initialize(fast ? 1 : 0) != 0) {
    return std::unexpected(InitError::Build{fast ? Mode::Fast : Mode::Compact});
  }
  for (const TestVector& vector : kVectors) {
    const std::vector<std::uint8_t> input = from_hex(vector.input);
    const std::string computed = kyv::hex(raw_hash(input));
    if (computed != vector.digest) {
      return std::unexpected(InitError::Mismatch{
          vector.input.empty() ? std::string("(empty)") : std::string(vector.input), computed,
          std::string(vector.digest)});
    }
  }
  // Registered after the library's own table handlers, so it runs before them. Once only: a
  // second exclusive lock on the exiting thread would never return.
  static const bool registered = std::atexit(stop_hashing_at_exit) == 0;
  (void)registered;
  return {};
}

Outcome initialize() {
  Ready& cell = ready();
  std::call_once(cell.once, [&cell] {
    cell.outcome.emplace(build_and_check());
    cell.filled.store(true, std::memory_order_release);
  });
  return *cell.outcome;
}

std::optional<Outcome> status() {
  Ready& cell = ready();
  if (!cell.filled.load(std::memory_order_acquire))
    return std::nullopt;
  return *cell.outcome;
}

std::array<std::uint8_t, 32> raw_hash(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  int code = 0;
  {
    std::shared_lock hold(detail::hashing());
    code = kyvhash_hash(data.data(), data.size(), digest.data());
  }
  if (code != 0) {
    fatal_error(fill("KYVHash threw an exception (code {}, expected 0)", code));
  }
  return digest;
}

void raw_hash_many(std::span<const std::uint8_t> data, std::size_t length,
                   std::span<std::array<std::uint8_t, 32>> out) {
  assert(data.size() == out.size() * length);
  int code = 0;
  {
    std::shared_lock hold(detail::hashing());
    static_assert(sizeof(std::array<std::uint8_t, 32>) == 32);
    code = kyvhash_hash_many(data.data(), length, out.size(),
                             reinterpret_cast<std::uint8_t*>(out.data()));
  }
  if (code != 0) {
    fatal_error(fill("KYVHash threw an exception (code {}, expected 0)", code));
  }
}

std::uint64_t table_bytes() noexcept {
  return kyvhash_table_bytes();
}

std::string_view product_path() noexcept {
  return kyvhash_product_path();
}

std::vector<HeaderVector> header_vectors() {
  std::vector<HeaderVector> vectors;
  for (const TestVector& vector : kVectors) {
    if (vector.input.size() != 160)
      continue;
    const std::vector<std::uint8_t> header = from_hex(vector.input);
    const std::vector<std::uint8_t> digest = from_hex(vector.digest);
    if (header.size() != 80)
      fatal_error("80-byte header");
    if (digest.size() != 32)
      fatal_error("32-byte digest");
    HeaderVector& out = vectors.emplace_back();
    std::copy(header.begin(), header.end(), out.header.begin());
    std::copy(digest.begin(), digest.end(), out.digest.begin());
  }
  return vectors;
}

std::expected<std::array<std::uint64_t, 8>, std::string> gpu_point(std::size_t curve,
                                                                   std::uint32_t bit,
                                                                   std::uint64_t mult) {
  const int index = curve > 0x7fffffffu ? -1 : static_cast<int>(curve);
  std::array<std::uint64_t, 8> point{};
  const int code = kyvhash_gpu_point(index, bit, mult, point.data());
  if (code != 0) {
    return std::unexpected(fill("no point {} * 2^{} on curve {} ({})", mult, bit, curve, code));
  }
  return point;
}

std::expected<std::vector<std::uint64_t>, std::string> gpu_power_tables_bits(std::uint32_t bits) {
  const std::uint64_t count = kyvhash_gpu_power_u64(bits);
  if (count == 0)
    return std::unexpected(fill("no power tables with {}-bit rows", bits));
  std::vector<std::uint64_t> buffer;
  try {
    buffer.resize(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fill(
        "could not allocate the KYVHash power tables ({}-bit rows, {} bytes)", bits, count * 8));
  }
  const int code = kyvhash_gpu_power_tables(bits, buffer.data(), count);
  if (code != 0) {
    return std::unexpected(
        fill("building the KYVHash power tables ({}-bit rows) failed ({})", bits, code));
  }
  return buffer;
}

std::expected<std::vector<std::uint64_t>, std::string> gpu_tables(std::uint32_t window) {
  if (window < 2 || window > 20) {
    return std::unexpected(fill("no GPU tables for a window of {} bits", window));
  }
  const std::uint64_t power_words = kyvhash_gpu_part_u64(window, 0);
  const std::uint32_t rows = kyvhash_gpu_rows(window);
  const std::uint64_t row_words = kyvhash_gpu_row_u64(window);
  const std::uint64_t total = power_words + 4 * rows * row_words;
  std::vector<std::uint64_t> buffer;
  try {
    buffer.resize(total);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        fill("could not allocate the KYVHash GPU tables (window {}, {} bytes)", window, total * 8));
  }

  // Job 0 is the power part, job k (1 to 4 * rows) row (k - 1) mod rows of curve (k - 1) / rows,
  // each writing its own slice. Handed out in increasing order under one mutex.
  const std::uint64_t jobs = 1 + 4 * std::uint64_t{rows};
  std::mutex job_mutex;
  std::uint64_t next_job = 0;
  std::atomic<bool> failed{false};
  std::uint64_t* const base = buffer.data();
  auto work = [&] {
    for (;;) {
      std::uint64_t job = 0;
      {
        const std::lock_guard lock(job_mutex);
        if (next_job == jobs)
          return;
        job = next_job++;
      }
      int code = 0;
      if (job == 0) {
        code = kyvhash_gpu_table_part(window, 0, base, power_words);
      } else {
        const std::uint64_t slice = job - 1;
        const int curve = static_cast<int>(slice / rows);
        const auto row = static_cast<std::uint32_t>(slice % rows);
        code = kyvhash_gpu_curve_row(window, curve, row, base + power_words + slice * row_words,
                                     row_words);
      }
      if (code != 0)
        failed.store(true);
    }
  };

  std::vector<std::thread> threads;
  const std::size_t wanted = table_threads();
  threads.reserve(wanted);
  try {
    for (std::size_t i = 0; i < wanted; ++i)
      threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than processors still build the whole buffer; with none, this one does.
    if (threads.empty())
      work();
  }
  for (std::thread& thread : threads)
    thread.join();

  if (failed.load()) {
    return std::unexpected(fill("building the KYVHash GPU tables (window {}) failed", window));
  }
  return buffer;
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::string_view pair = text.substr(2 * i, 2);
    int value = 0;
    for (const char c : pair) {
      const int digit = kyv::detail::hex_digit(c);
      if (digit < 0)
        fatal_error("vector hex");
      value = value * 16 + digit;
    }
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

void stop_hashing_at_exit() noexcept {
  static std::atomic<bool> stopped{false};
  if (stopped.exchange(true))
    return;
  try {
    detail::hashing().lock();  // kept for the rest of the process
  } catch (...) {
    // The lock cannot be taken: the exit goes on unguarded, as nothing else can be done here.
  }
}

void fatal_error(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (std::this_thread::get_id() == main_thread) {
    std::fflush(stdout);
    std::_Exit(101);
  }
  detail::end_current_thread();
}

}  // namespace kyvhash
