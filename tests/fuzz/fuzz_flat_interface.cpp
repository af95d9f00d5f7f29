// The library's C interface in compact mode, with arguments from the fuzzer's bytes. Checks: a
// call that refuses its arguments (-2) or fails (-1) leaves its output exactly as it was; a
// hash equals the streaming interface fed the same bytes in pieces the fuzzer chooses.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "kyvhash/hash.hpp"
#include "kyvhash/kyvhash.h"

namespace {

constexpr std::uint64_t POISON = 0x5a5a5a5a5a5a5a5aULL;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// A call's output buffer with a poisoned margin: nothing may be written past `count` words, and
// nothing at all when the call fails.
struct Words {
  explicit Words(std::uint64_t count) : count_(count), words_(count + 16, POISON) {}
  std::uint64_t* data() { return words_.data(); }
  bool untouched() const {
    return std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == POISON; });
  }
  bool margin_untouched() const {
    return std::all_of(words_.begin() + static_cast<std::ptrdiff_t>(count_), words_.end(),
                       [](std::uint64_t w) { return w == POISON; });
  }

 private:
  std::uint64_t count_;
  std::vector<std::uint64_t> words_;
};

// Runs a table call with `count` words; only small outputs are really asked for, so a run
// stays quick whatever the fuzzer picks.
template <typename Call>
void check_table_call(std::uint64_t count, Call call) {
  if (count > (1u << 16)) {
    count = (count % 4096) + 1;  // almost surely a wrong count, which must be refused
  }
  Words out(count);
  const int rc = call(out.data(), count);
  FUZZ_CHECK(rc == 0 || rc == -2);
  FUZZ_CHECK(rc == 0 ? out.margin_untouched() : out.untouched());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(kyvhash_initialize(0) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) {
    return 0;
  }
  const std::uint8_t op = data[0];
  const std::uint32_t a = load32(data + 1);
  const std::uint32_t b = load32(data + 5);
  const std::uint8_t c = data[9];
  const std::uint8_t piece_seed = data[10];
  const std::uint8_t* rest = data + 11;
  const std::size_t rest_size = size - 11;

  switch (op % 6) {
    case 0: {  // hash: the flat call against the streaming class in pieces
      std::array<std::uint8_t, 32> flat{};
      FUZZ_CHECK(kyvhash_hash(rest, rest_size, flat.data()) == 0);
      kyv::Hash streaming;
      std::size_t done = 0;
      std::uint32_t state = piece_seed | 1u;
      while (done < rest_size) {
        state = state * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(rest_size - done, (state >> 16) % 97);
        streaming.update(rest + done, piece);
        done += piece;
      }
      const auto digest = streaming.finish();
      FUZZ_CHECK(std::equal(digest.begin(), digest.end(), flat.begin()));
      // A null input with a length is refused and writes nothing.
      std::array<std::uint8_t, 32> untouched;
      untouched.fill(0xa5);
      FUZZ_CHECK(kyvhash_hash(nullptr, 1 + rest_size, untouched.data()) == -1);
      FUZZ_CHECK(std::all_of(untouched.begin(), untouched.end(),
                             [](std::uint8_t x) { return x == 0xa5; }));
      break;
    }
    case 1:  // one point
      check_table_call(8, [&](std::uint64_t* out, std::uint64_t) {
        return kyvhash_gpu_point(static_cast<int>(c) - 2, a % 300, b, out);
      });
      break;
    case 2: {  // one curve row of a small window, with the right count or another
      const std::uint32_t window = a % 10;
      const std::uint64_t count = (c & 1) ? kyvhash_gpu_row_u64(window) : b;
      check_table_call(count, [&](std::uint64_t* out, std::uint64_t n) {
        return kyvhash_gpu_curve_row(window, static_cast<int>(c >> 1) % 6 - 1, b % 300, out, n);
      });
      break;
    }
    case 3: {  // a whole part of a small window
      const std::uint32_t window = a % 8;
      const int part = static_cast<int>(c % 7) - 1;
      const std::uint64_t count = (b & 1) ? kyvhash_gpu_part_u64(window, part == 0 ? 0 : 1) : b;
      check_table_call(count, [&](std::uint64_t* out, std::uint64_t n) {
        return kyvhash_gpu_table_part(window, part, out, n);
      });
      break;
    }
    case 4: {  // the power part with 8- or 12-bit rows, or a width it refuses
      const std::uint32_t bits = (c & 1) ? 8 + 4 * (a % 2) : a % 30;
      const std::uint64_t count = (b & 1) ? kyvhash_gpu_power_u64(bits) : b;
      check_table_call(count, [&](std::uint64_t* out, std::uint64_t n) {
        return kyvhash_gpu_power_tables(bits, out, n);
      });
      break;
    }
    default: {  // the size helpers never fail, whatever the window
      (void)kyvhash_gpu_rows(a);
      (void)kyvhash_gpu_row_u64(a);
      (void)kyvhash_gpu_part_u64(a, static_cast<int>(c));
      (void)kyvhash_gpu_power_u64(a);
      break;
    }
  }
  return 0;
}
