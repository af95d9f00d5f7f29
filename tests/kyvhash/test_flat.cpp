// The flat kyvhash_ functions: return codes and argument checks, sizes, the GPU table builders
// (whole parts, single rows, reference points) and hashing through the C interface.
// Test labels: concurrency
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "curve.hpp"
#include "kyvhash/kyvhash.h"
#include "tables.hpp"

// The layout header derives its compile-time constants from this macro, so it has to be defined
// before the include. The static_asserts further down rely on 16 here, while the CPU tables of
// this process stay at window 10.
#define KYV_WINDOW 16
#include "kyvhash/table_layout.h"
#include "support/hex.hpp"

namespace {

using testing_support::from_hex;
using testing_support::to_hex;

using Words = std::vector<std::uint64_t>;
using Point8 = std::array<std::uint64_t, 8>;

// Fills destinations before a call, so an untouched word can be told from a written one. Zero
// would not do, because zero points are valid padding in the last row of a table.
constexpr std::uint64_t kSentinel = 0xa5a5a5a5a5a5a5a5u;

// Flattens a point into the order the flat functions use: four limbs of x, least significant
// first, then four of y.
Point8 words_of(const kyv::detail::UInt<4>& x, const kyv::detail::UInt<4>& y) {
  return {x.v[0], x.v[1], x.v[2], x.v[3], y.v[0], y.v[1], y.v[2], y.v[3]};
}

// The fixed points as another unit of the library spells them.
Point8 fixed_point(int curve) {
  namespace c = kyv::detail::constants;
  // Any value other than 0, 1 or 2 yields L, so callers have to keep the index within 0 to 3
  // themselves.
  switch (curve) {
    case 0:
      return words_of(c::H_x, c::H_y);
    case 1:
      return words_of(c::J_x, c::J_y);
    case 2:
      return words_of(c::K_x, c::K_y);
    default:
      return words_of(c::L_x, c::L_y);
  }
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed call the test goes on and compares whatever p holds, which starts as all zeros.
Point8 flat_point(int curve, std::uint32_t bit, std::uint64_t mult) {
  Point8 p{};
  EXPECT_EQ(kyvhash_gpu_point(curve, bit, mult, p.data()), 0) << curve << " " << bit << " " << mult;
  return p;
}

// Copies the point at an index counted in points, not words, with no bounds check. Digit 0 is not
// stored, so the multiple b of a row's base sits at entry b - 1.
Point8 at(const Words& words, std::size_t entry) {
  Point8 p{};
  std::memcpy(p.data(), words.data() + 8 * entry, sizeof p);
  return p;
}

// All eight words zero marks padding. This cannot clash with a real entry, since x = 0, y = 0 does
// not satisfy the curve equation y^2 = x^3 + 7.
bool is_zero(const Point8& p) {
  for (const std::uint64_t w : p) {
    if (w != 0)
      return false;
  }
  return true;
}

// mult * 2^bit * P computed by libsecp256k1 directly: the scalar product mod n first, then a
// single multiplication of the point.
Point8 reference_point(int curve, std::uint32_t bit, std::uint64_t mult) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const Point8 p = fixed_point(curve);
  // The uncompressed encoding is the byte 4, then x and y as 32 big-endian bytes each. Limbs run
  // the other way, so limb 0 of x lands in bytes 25 to 32 and limb 3 in bytes 1 to 8.
  std::array<std::uint8_t, 65> enc{};
  enc[0] = 4;
  for (int l = 0; l < 4; ++l) {
    for (int b = 0; b < 8; ++b) {
      enc[1 + 8 * (3 - l) + b] = static_cast<std::uint8_t>(p[l] >> (56 - 8 * b));
      enc[33 + 8 * (3 - l) + b] = static_cast<std::uint8_t>(p[4 + l] >> (56 - 8 * b));
    }
  }
  secp256k1_pubkey key;
  // Parsing succeeds only for a point on the curve, so this also checks the fixed constants
  // themselves.
  EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx, &key, enc.data(), enc.size()), 1);
  // Both factors are 32-byte big-endian numbers. mult fills the last eight bytes, and 2^bit is a
  // single set bit: bit 250 gives byte 31 - 31 = 0 with the value 1 << 2 = 4.
  std::array<std::uint8_t, 32> scalar{};
  for (int i = 0; i < 8; ++i)
    scalar[24 + i] = static_cast<std::uint8_t>(mult >> (56 - 8 * i));
  std::array<std::uint8_t, 32> power{};
  power[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  // The product is reduced modulo the group order, which matters once mult * 2^bit exceeds it, as
  // 3 * 2^255 does. The call fails on a zero scalar, so mult must not be 0.
  EXPECT_EQ(secp256k1_ec_seckey_tweak_mul(ctx, scalar.data(), power.data()), 1);
  EXPECT_EQ(secp256k1_ec_pubkey_tweak_mul(ctx, &key, scalar.data()), 1);
  // The length is read as the buffer's capacity before the encoded size is written back, so it has
  // to be set first. The 65 bytes of enc are reused for the result.
  std::size_t length = enc.size();
  EXPECT_EQ(
      secp256k1_ec_pubkey_serialize(ctx, enc.data(), &length, &key, SECP256K1_EC_UNCOMPRESSED), 1);
  secp256k1_context_destroy(ctx);
  Point8 out{};
  for (int l = 0; l < 4; ++l) {
    for (int b = 0; b < 8; ++b) {
      // Undoes the byte order used above: each limb starts at 0 and takes its most significant
      // byte first, so eight shifts fill it exactly.
      out[l] = out[l] << 8 | enc[1 + 8 * (3 - l) + b];
      out[4 + l] = out[4 + l] << 8 | enc[33 + 8 * (3 - l) + b];
    }
  }
  return out;
}

// Builds a whole part into a buffer of exactly the size the library reports, since any other count
// is refused. Part 0 holds the power tables, and parts 1 to 4 hold curves 0 to 3, so the part
// number is one above the curve number.
Words table_part(std::uint32_t window, int part) {
  Words words(kyvhash_gpu_part_u64(window, part), kSentinel);
  EXPECT_EQ(kyvhash_gpu_table_part(window, part, words.data(), words.size()), 0)
      << "window " << window << " part " << part;
  return words;
}

// Builds one row by curve number, 0 to 3, not by part number. The buffer has room for 2^window - 1
// points even for the last row, where fewer of them are real.
Words curve_row(std::uint32_t window, int curve, std::uint32_t row) {
  Words words(kyvhash_gpu_row_u64(window), kSentinel);
  EXPECT_EQ(kyvhash_gpu_curve_row(window, curve, row, words.data(), words.size()), 0)
      << "window " << window << " curve " << curve << " row " << row;
  return words;
}

TEST(FlatSizes, PowerPartWordsPerRowWidth) {
  struct Case {
    std::uint32_t bits;
    std::uint64_t words;
  };
  // The size is 10240 words for pow64 and pow128 plus rows * 2^bits * 4 for pow256. For 12 bits
  // there are 22 rows: 10240 + 22 * 4096 * 4 = 370688. Unsupported widths give 0.
  for (const Case& c : std::vector<Case>{{8, 43008},
                                         {12, 370688},
                                         {16, 4204544},
                                         {20, 54536192},
                                         {22, 201336832},
                                         {24, 738207744},
                                         {0, 0},
                                         {7, 0},
                                         {10, 0},
                                         {25, 0},
                                         {32, 0}}) {
    EXPECT_EQ(kyvhash_gpu_power_u64(c.bits), c.words) << c.bits << "-bit rows";
  }
  // Part 0 has 8-bit power rows at every window, so its size does not change with the window. The
  // size is reported for 21 and 24 too, although the part builder refuses window 21.
  for (const std::uint32_t w : {2u, 10u, 16u, 21u, 24u}) {
    EXPECT_EQ(kyvhash_gpu_part_u64(w, 0), 43008u) << "window " << w;
  }
}

TEST(FlatSizes, UniformWindows) {
  struct Case {
    std::uint32_t window;
    std::uint32_t digits;
    std::uint64_t points;
    std::uint64_t words;
    std::uint64_t bytes;
  };
  // Points count full rows, padding included: window 10 has 26 * 1023 = 26598 per curve, while the
  // CPU tables hold 25 * 1023 + 63 = 25638. The total is 43008 + 4 * 26598 * 8 = 894144 words.
  for (const Case& c : std::vector<Case>{{10, 26, 26598, 894144, 7153152},
                                         {16, 16, 1048560, 33596928, 268775424},
                                         {20, 13, 13631475, 436250208, 3490001664},
                                         {24, 11, 184549365, 5905622688, 47244981504}}) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(kyvhash_gpu_rows(c.window), c.digits);
    EXPECT_EQ(kyvhash_gpu_row_u64(c.window), ((std::uint64_t{1} << c.window) - 1) * 8);
    // The size helper treats any part other than 0 as a curve part, even -1. Rejecting bad part
    // numbers is left to the builder.
    for (const int curve : {1, 2, 3, 4, -1}) {
      EXPECT_EQ(kyvhash_gpu_part_u64(c.window, curve), c.points * 8);
    }
    const std::uint64_t words = kyvhash_gpu_part_u64(c.window, 0) + 4 * c.points * 8;
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(words * 8, c.bytes);
  }
  // Windows the size helpers cannot describe give 0 rather than dividing by zero or shifting
  // past the word.
  EXPECT_EQ(kyvhash_gpu_rows(0), 0u);
  // The size helpers accept windows that the builders refuse: window 1 has a size here, yet asking
  // for its tables returns -2.
  EXPECT_EQ(kyvhash_gpu_rows(1), 256u);
  EXPECT_EQ(kyvhash_gpu_rows(256), 1u);
  EXPECT_EQ(kyvhash_gpu_row_u64(31), (std::uint64_t{0x7fffffff}) * 8);
  EXPECT_EQ(kyvhash_gpu_row_u64(32), 0u);
  EXPECT_EQ(kyvhash_gpu_part_u64(0, 1), 0u);
}

TEST(FlatSizes, LayoutConstantsAgreeWithTheBuilders) {
  // These are checked at compile time, and the EXPECT lines at the end tie the same macros to the
  // library's runtime answers. Changing only one side therefore shows up here.
  static_assert(KYV_TABLE_POW64 == 0 && KYV_TABLE_POW128 == 2048 && KYV_TABLE_POW256 == 10240);
  static_assert(KYV_POW256_BITS == 8 && KYV_POW256_ROWS == 32 && KYV_TABLE_CURVE == 43008);
  static_assert(KYV_WIDE == 0 && KYV_DIGITS == 16 && KYV_ENTRIES == 65535);
  static_assert(KYV_CURVE_POINTS == 1048560 && KYV_TABLE_U64 == 33596928);
  // The mixed example: window 21 with 4 wide digits.
  static_assert(KYV_NARROW_FOR(21, 4) == 8);
  // The four wide digits have 22 bits and the eight narrow ones 21: 4 * 22 + 8 * 21 = 256. The
  // points are 4 * (2^22 - 1) + 8 * (2^21 - 1) = 16777212 + 16777208 = 33554420 per curve.
  static_assert(KYV_MIXED_POINTS_FOR(21, 4) == 33554420);
  static_assert(KYV_MIXED_POINTS_FOR(21, 4) * 4 * KYV_POINT_U64 * 8 == 8589931520);
  static_assert(KYV_POWER_U64_FOR(24) == 738207744 && KYV_POW256_ROWS_FOR(22) == 12);
  EXPECT_EQ(kyvhash_gpu_power_u64(KYV_POW256_BITS), std::uint64_t{KYV_TABLE_CURVE});
  EXPECT_EQ(kyvhash_gpu_rows(KYV_WINDOW), std::uint32_t{KYV_DIGITS});
  EXPECT_EQ(kyvhash_gpu_part_u64(KYV_WINDOW, 1), std::uint64_t{KYV_CURVE_POINTS} * 8);
}

// Every rejected call returns -2 and leaves the destination exactly as it was.
TEST(FlatArguments, RejectedBeforeAnythingIsWritten) {
  // Each case allocates `words` words and passes that size as the count. Lambdas that leave the
  // second parameter unnamed use a count of their own or call a function that takes none.
  // Capturing nothing lets them convert to the plain function pointer.
  struct Case {
    std::string name;
    std::uint64_t words;  // destination size
    int (*call)(std::uint64_t*, std::uint64_t);
  };
  const std::vector<Case> cases = {
      {"power tables, count 0", 43008,
       [](std::uint64_t* d, std::uint64_t) { return kyvhash_gpu_power_tables(8, d, 0); }},
      {"power tables, 25-bit rows", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_power_tables(25, d, n); }},
      {"power tables, 10-bit rows", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_power_tables(10, d, n); }},
      {"power tables, count one short", 43007,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_power_tables(8, d, n); }},
      {"power tables, count of another width", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_power_tables(12, d, n); }},
      {"table part, window 21 part 0", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_table_part(21, 0, d, n); }},
      {"table part, window 1", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_table_part(1, 0, d, n); }},
      {"table part, part 5", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_table_part(20, 5, d, n); }},
      {"table part, part -1", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_table_part(20, -1, d, n); }},
      {"table part, power count one over", 43009,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_table_part(2, 0, d, n); }},
      {"table part, curve count of the power part", 43008,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_table_part(2, 1, d, n); }},
      {"table part, curve count one short", 128 * 3 * 8 - 1,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_table_part(2, 4, d, n); }},
      {"curve row, window 25", 8,
       [](std::uint64_t* d, std::uint64_t) {
         // Passes the count that the row formula gives for window 25, so a wrong count cannot be
         // what causes the refusal. The buffer has only 8 words, so the call has to return before
         // writing a row.
         return kyvhash_gpu_curve_row(25, 0, 0, d, ((std::uint64_t{1} << 25) - 1) * 8);
       }},
      {"curve row, window 1", 8,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_curve_row(1, 0, 0, d, n); }},
      {"curve row, curve 4", 1023 * 8,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_curve_row(10, 4, 0, d, n); }},
      {"curve row, curve -1", 1023 * 8,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_curve_row(10, -1, 0, d, n); }},
      {"curve row, row 26 of 26", 1023 * 8,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_curve_row(10, 0, 26, d, n); }},
      {"curve row, count one short", 1023 * 8 - 1,
       [](std::uint64_t* d, std::uint64_t n) { return kyvhash_gpu_curve_row(10, 0, 0, d, n); }},
      {"point, bit 256", 8,
       [](std::uint64_t* d, std::uint64_t) { return kyvhash_gpu_point(0, 256, 1, d); }},
      {"point, mult 0", 8,
       [](std::uint64_t* d, std::uint64_t) { return kyvhash_gpu_point(0, 0, 0, d); }},
      {"point, curve 4", 8,
       [](std::uint64_t* d, std::uint64_t) { return kyvhash_gpu_point(4, 0, 1, d); }},
      {"point, curve -1", 8,
       [](std::uint64_t* d, std::uint64_t) { return kyvhash_gpu_point(-1, 0, 1, d); }},
  };
  for (const Case& c : cases) {
    Words destination(c.words, kSentinel);
    EXPECT_EQ(c.call(destination.data(), destination.size()), -2) << c.name;
    EXPECT_EQ(destination, Words(c.words, kSentinel)) << c.name << ": destination changed";
  }
}

TEST(FlatPoints, FixedPointsAndTheirMultiples) {
  // Compares three sources for each curve: the GPU point function, the constants, and the CPU
  // tables multiplying by the scalar 1.
  for (int curve = 0; curve < 4; ++curve) {
    SCOPED_TRACE(curve);
    EXPECT_EQ(flat_point(curve, 0, 1), fixed_point(curve));
    // The CPU tables' multiplication agrees on the point itself.
    const kyv::detail::Point p = kyv::detail::curve_multiply(static_cast<std::uint32_t>(curve),
                                                             kyv::detail::UInt<4>{{1, 0, 0, 0}});
    EXPECT_EQ(words_of(p.x, p.y), fixed_point(curve));
  }
  // The fixed seed and the standard's exact definition of this generator make the random cases the
  // same on every run.
  std::mt19937_64 random(20260418);
  struct Case {
    int curve;
    std::uint32_t bit;
    std::uint64_t mult;
  };
  // Edge cases: the highest bit, a product above the group order (3 * 2^255), the last real entry
  // of window 10 (63 * 2^250) and the largest 64-bit multiplier.
  std::vector<Case> cases = {{0, 255, 1}, {1, 255, 3},  {2, 1, 1},
                             {3, 0, 2},   {0, 250, 63}, {1, 128, ~std::uint64_t{0}}};
  // The braces guarantee left-to-right evaluation, so the three draws always go to the same
  // fields. Setting the low bit keeps mult nonzero, because a multiplier of 0 is rejected.
  for (int i = 0; i < 12; ++i) {
    cases.push_back(
        {static_cast<int>(random() % 4), static_cast<std::uint32_t>(random() % 256), random() | 1});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(flat_point(c.curve, c.bit, c.mult), reference_point(c.curve, c.bit, c.mult))
        << "curve " << c.curve << " bit " << c.bit << " mult " << c.mult;
  }
}

// The padded last row of window 10: 63 real points of H at pos 250, then 960 zero entries.
TEST(FlatRows, LastRowIsPaddedWithZeroPoints) {
  const Words row = curve_row(10, 0, 25);
  ASSERT_EQ(row.size(), 1023u * 8);
  for (const std::uint64_t b : {1u, 2u, 62u, 63u}) {
    EXPECT_EQ(at(row, b - 1), flat_point(0, 250, b)) << "entry " << b - 1;
  }
  for (std::size_t e = 0; e < 63; ++e)
    EXPECT_FALSE(is_zero(at(row, e))) << "entry " << e;
  for (std::size_t e = 63; e < 1023; ++e)
    ASSERT_TRUE(is_zero(at(row, e))) << "entry " << e;
}

// Runs every task once on all processors, longest first as given.
void run_on_all_processors(const std::vector<std::function<void()>>& tasks) {
  // Each fetch-and-increment hands out an index once, so no task runs twice. A thread stops when
  // its index is past the end.
  std::atomic<std::size_t> next{0};
  // hardware_concurrency may return 0 when the number is unknown. The lower bound of 2 also keeps
  // at least two threads running on a single processor.
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < count; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < tasks.size();)
        tasks[i]();
    });
  }
  // The threads use the counter and the task list by reference, so they have to finish before this
  // function returns. Joining also makes their results visible to the caller.
  for (std::thread& t : threads)
    t.join();
}

// Each row equals its slice of the whole table, and its entries are b * 2^pos * P. Windows 2 to
// 8 for every curve, 9 to 14 for one curve each. The whole tables and the rows are built as
// separate tasks on all processors (the builders share nothing), then compared here. Window 16,
// the one miners use, for one curve as well.
TEST(FlatRows, RowsEqualTheSlicesOfWholeTables) {
  // Both codes start at 1, which is not the success value, so a task that never ran fails the
  // later checks. Each task writes only its own buffer and its own code, so no lock is needed.
  struct Case {
    std::uint32_t window;
    int curve;
    Words whole;
    std::vector<Words> rows;
    int whole_code = 1;
    std::vector<int> row_codes;
  };
  std::vector<Case> cases;
  // The largest window goes first and the rest descend, which gives the task list its
  // longest-first order.
  cases.push_back({16, 0, {}, {}, 1, {}});
  for (std::uint32_t w = 14; w >= 9; --w)
    cases.push_back({w, static_cast<int>(w % 4), {}, {}, 1, {}});
  for (std::uint32_t w = 8; w >= 2; --w) {
    for (int c = 0; c < 4; ++c)
      cases.push_back({w, c, {}, {}, 1, {}});
  }
  std::vector<std::function<void()>> tasks;
  // The tasks keep references to elements of cases and to their buffers, so cases must be complete
  // before this loop and must not grow afterwards.
  for (Case& c : cases) {
    const std::uint32_t rows = kyvhash_gpu_rows(c.window);
    const std::uint64_t row_words = kyvhash_gpu_row_u64(c.window);
    c.whole.assign(rows * row_words, kSentinel);
    c.rows.assign(rows, Words(row_words, kSentinel));
    c.row_codes.assign(rows, 1);
    tasks.emplace_back([&c] {
      c.whole_code = kyvhash_gpu_table_part(c.window, c.curve + 1, c.whole.data(), c.whole.size());
    });
  }
  // A separate loop puts every row task behind all the whole-table tasks. r is captured by value
  // because the loop changes it before the task runs.
  for (Case& c : cases) {
    for (std::uint32_t r = 0; r < c.rows.size(); ++r) {
      tasks.emplace_back([&c, r] {
        c.row_codes[r] =
            kyvhash_gpu_curve_row(c.window, c.curve, r, c.rows[r].data(), c.rows[r].size());
      });
    }
  }
  run_on_all_processors(tasks);

  for (const Case& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + " curve " + std::to_string(c.curve));
    ASSERT_EQ(c.whole_code, 0);
    const std::uint32_t rows = kyvhash_gpu_rows(c.window);
    const std::uint64_t entries = (std::uint64_t{1} << c.window) - 1;
    for (std::uint32_t r = 0; r < rows; ++r) {
      ASSERT_EQ(c.row_codes[r], 0) << "row " << r;
      ASSERT_TRUE(
          std::equal(c.rows[r].begin(), c.rows[r].end(), c.whole.begin() + r * c.rows[r].size()))
          << "row " << r << " differs from the whole table";
    }
    // Independent multiplication: first, second and last entry of row 0, first and last real
    // entry of the last row, whose padding is zero points.
    for (const std::uint64_t b : {std::uint64_t{1}, std::uint64_t{2}, entries}) {
      EXPECT_EQ(at(c.whole, b - 1), flat_point(c.curve, 0, b)) << "row 0 entry " << b - 1;
    }
    // The last row covers only the bits left over. Window 9 has 29 rows, so its last one starts at
    // bit 252 and has 2^4 - 1 = 15 real entries. Window 3 starts at 255 and has just one, so both
    // values of b name the same entry.
    const std::uint32_t last_pos = c.window * (rows - 1);
    const std::uint64_t last_real = (std::uint64_t{1} << (256 - last_pos)) - 1;
    for (const std::uint64_t b : {std::uint64_t{1}, last_real}) {
      EXPECT_EQ(at(c.whole, (rows - 1) * entries + b - 1), flat_point(c.curve, last_pos, b))
          << "last row entry " << b - 1;
    }
    // When the window divides 256, as 8 and 16 do, the last row is full, last_real equals entries,
    // and this loop does not run.
    for (std::uint64_t e = last_real; e < entries; ++e) {
      ASSERT_TRUE(is_zero(at(c.whole, (rows - 1) * entries + e))) << "padding entry " << e;
    }
  }
}

// Rows of the windows above 20 exist only row by row; their first entry is the base 2^pos * P.
TEST(FlatRows, RowsOfWideWindowsStartAtTheirBase) {
  for (const int curve : {0, 3}) {
    const std::uint32_t window = 21;
    const std::uint32_t row = 12;  // the last row, pos 252, 4 bits: 15 real points
    Words words(kyvhash_gpu_row_u64(window), kSentinel);
    ASSERT_EQ(kyvhash_gpu_curve_row(window, curve, row, words.data(), words.size()), 0);
    EXPECT_EQ(at(words, 0), reference_point(curve, 252, 1));
    // Entry 14 is digit 15, the largest that fits in the remaining 4 bits. Entry 15 is the first
    // padding, and 2^21 - 2 is the index of the row's last entry.
    EXPECT_EQ(at(words, 14), reference_point(curve, 252, 15));
    EXPECT_TRUE(is_zero(at(words, 15)));
    EXPECT_TRUE(is_zero(at(words, (std::size_t{1} << window) - 2)));
  }
}

TEST(FlatPower, EightBitRowsMatchTheCheckValuesAndThePowerPart) {
  Words power(43008, kSentinel);
  ASSERT_EQ(kyvhash_gpu_power_tables(8, power.data(), power.size()), 0);
  // Building part 0 for the smallest and the largest window that the part builder takes shows that
  // the power tables do not depend on the window.
  EXPECT_EQ(power, table_part(2, 0));
  EXPECT_EQ(power, table_part(20, 0));
  // pow64 [1][1] = g64^256, pow64 [7][255], pow256 [1][1].
  EXPECT_EQ(power[KYV_TABLE_POW64 + 256 * 1 + 1], 0x794a7d99092c3d0cu);
  EXPECT_EQ(power[KYV_TABLE_POW64 + 256 * 7 + 255], 0x9376180ec295e8b3u);
  // A pow256 entry takes four words, so row 1 entry 1 starts at 10240 + 4 * 257 = 11268. It holds
  // the base raised to 256.
  const std::size_t p256 = KYV_TABLE_POW256 + 4 * (256 * 1 + 1);
  EXPECT_EQ(power[p256 + 0], 0xd6225aafee20db85u);
  EXPECT_EQ(power[p256 + 1], 0x7548f4b0c774d5c8u);
  EXPECT_EQ(power[p256 + 2], 0xc0eecf5ea24d96e9u);
  EXPECT_EQ(power[p256 + 3], 0x925bf49a1b88addbu);
  // Entry 0 of every row is 1, entry 1 of row 0 the base.
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(power[256 * i], 1u);
  EXPECT_EQ(power[1], 0x7b484f6c1cf497f2u);
  // pow128 entries take two words each, so entry 1 of row 0 starts at offset 2.
  EXPECT_EQ(power[KYV_TABLE_POW128 + 2], 0xb223833f64cdffc9u);
  EXPECT_EQ(power[KYV_TABLE_POW128 + 3], 0x77c60c1d221a0804u);
}

// Wider pow256 rows hold the same powers as the 8-bit rows, at other places: g256^(2^e) is entry
// 2^(e mod bits) of row e / bits.
TEST(FlatPower, WiderRowsHoldTheSamePowers) {
  Words narrow(43008);
  ASSERT_EQ(kyvhash_gpu_power_tables(8, narrow.data(), narrow.size()), 0);
  // For e = 13 this is row 1, entry 2^5 = 32, which stands for the exponent 32 * 256 = 2^13.
  auto narrow_power = [&](std::uint32_t e) {  // g256^(2^e) from the 8-bit rows
    const std::size_t at = KYV_TABLE_POW256 + 4 * (256 * (e / 8) + (std::size_t{1} << (e % 8)));
    return Words(narrow.begin() + at, narrow.begin() + at + 4);
  };
  for (const std::uint32_t bits : {12u, 16u}) {
    SCOPED_TRACE(bits);
    Words wide(kyvhash_gpu_power_u64(bits), kSentinel);
    ASSERT_EQ(kyvhash_gpu_power_tables(bits, wide.data(), wide.size()), 0);
    // The row width applies to pow256 only; the pow64 and pow128 tables in front keep their
    // contents and offsets.
    EXPECT_TRUE(std::equal(narrow.begin(), narrow.begin() + KYV_TABLE_POW256, wide.begin()));
    const std::uint32_t rows = KYV_POW256_ROWS_FOR(bits);
    const std::size_t entries = std::size_t{1} << bits;
    for (std::uint32_t e = 0; e < 256; ++e) {
      // For e = 13 with 12-bit rows this is row 1, entry 2, since 2 * 2^12 = 2^13. The same power
      // is thus read from a different place than in the 8-bit rows.
      const std::size_t at = KYV_TABLE_POW256 + 4 * (entries * (e / bits) + (1u << (e % bits)));
      ASSERT_EQ(Words(wide.begin() + at, wide.begin() + at + 4), narrow_power(e)) << "2^" << e;
    }
    for (std::uint32_t i = 0; i < rows; ++i) {
      const std::size_t at = KYV_TABLE_POW256 + 4 * entries * i;
      EXPECT_EQ(Words(wide.begin() + at, wide.begin() + at + 4), (Words{1, 0, 0, 0})) << i;
    }
    // The loops above compare only single-bit entries and entry 0. This makes sure that every
    // other word was written too, including the upper part of the 12-bit tables' last row, where
    // only 4 exponent bits remain.
    EXPECT_EQ(std::count(wide.begin(), wide.end(), kSentinel), 0);
  }
}

TEST(FlatHash, CheckValuesThroughTheCInterface) {
  struct Case {
    std::string_view input_hex;
    std::string_view digest;
  };
  // The last two inputs have 80 bytes each and differ only in the second byte, 08 against 18.
  for (const Case& c : std::vector<Case>{
           {"", "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230"},
           {"616263", "11c2864e511b47f8d1b1a8978599f78ddb2ee8738b2ef233cccb861e7a379913"},
           {"00080020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324"
            "25262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f00d2496bffff7f202a000000",
            "f22e58a1c60d911aeed01b3b28b17e4e716ac5bdfb9152b1e535604dc475a932"},
           {"00180020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324"
            "25262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f00d2496bffff7f202a000000",
            "fce24cc88719185d2973c8d9e8573accd9b22d892da19522f76134b4885ff3ac"},
       }) {
    const std::vector<std::uint8_t> input = from_hex(c.input_hex);
    std::array<std::uint8_t, 32> out{};
    ASSERT_EQ(kyvhash_hash(input.data(), input.size(), out.data()), 0);
    EXPECT_EQ(to_hex(out), c.digest) << c.input_hex;
  }
  std::array<std::uint8_t, 32> out{};
  // A null pointer is accepted when the length is 0 and must give the same digest as the empty
  // input in the list above.
  ASSERT_EQ(kyvhash_hash(nullptr, 0, out.data()), 0);
  EXPECT_EQ(to_hex(out), "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230");
}

TEST(FlatHash, MixOfTheAbcDigest) {
  // For "abc", KYVHash feeds this SHA3-512 digest to KYVMix512 and gets this output.
  const std::vector<std::uint8_t> p = from_hex(
      "ce6051c61afeb9015e8c5506434fff446ebb67983dda9ad05d903c30dd3bf31268df224b26b26036223310155"
      "604526f975f6babf6cfc6b24b4b6df3d1a36def");
  ASSERT_EQ(p.size(), 64u);
  std::array<std::uint8_t, 32> out{};
  ASSERT_EQ(kyvhash_mix(p.data(), p.size(), out.data()), 0);
  EXPECT_EQ(to_hex(out), "3b01958f7eb3308eb3c136fc60a87c5bdfc7da0d927fe1cc4a27f523b013a4e0");
}

TEST(FlatHash, FailureLeavesTheOutputUntouched) {
  std::array<std::uint8_t, 32> out;
  out.fill(0x5a);
  EXPECT_EQ(kyvhash_hash(nullptr, 1, out.data()), -1);
  for (const std::uint8_t b : out)
    ASSERT_EQ(b, 0x5a);
  // Length 64 is accepted with real data in the test above, so in the second call the null pointer
  // alone must cause the failure.
  EXPECT_EQ(kyvhash_mix(nullptr, 5, out.data()), -1);
  EXPECT_EQ(kyvhash_mix(nullptr, 64, out.data()), -1);
  for (const std::uint8_t b : out)
    ASSERT_EQ(b, 0x5a);
}

// The tables of this process are compact (window 10): the other mode is refused, the same mode
// accepted again.
TEST(FlatInitialize, ModeIsFixedOnceTheTablesExist) {
  // This is less than the 7153152 bytes of the GPU tables at window 10, because the CPU tables
  // leave out the 960 padding points per curve.
  EXPECT_EQ(kyvhash_table_bytes(), 6907648u);
  // Asking for compact mode first fixes the mode even when this test runs alone, so the refusals
  // below do not depend on earlier tests.
  EXPECT_EQ(kyvhash_initialize(0), 0);
  EXPECT_EQ(kyvhash_initialize(1), -1);
  EXPECT_EQ(kyvhash_initialize(7), -1);  // any nonzero mode asks for the fast tables
  // A refused request must leave the existing mode usable, so compact is accepted again and the
  // size stays the same.
  EXPECT_EQ(kyvhash_initialize(0), 0);
  EXPECT_EQ(kyvhash_table_bytes(), 6907648u);
}

TEST(FlatConcurrency, BuildersOnManyThreadsAgree) {
  // Part 2 is curve 1, the curve the threads below build row by row.
  const Words whole = table_part(9, 2);
  const std::uint32_t rows = kyvhash_gpu_rows(9);
  const std::uint64_t row_words = kyvhash_gpu_row_u64(9);
  Words assembled(whole.size(), kSentinel);
  std::vector<std::thread> threads;
  std::vector<int> codes(rows, 1);
  // One thread per row, 29 in all, writes straight into its own slice of the shared buffer. The
  // slices do not overlap and each code is a separate int, so no locking is needed.
  for (std::uint32_t r = 0; r < rows; ++r) {
    threads.emplace_back([&, r] {
      codes[r] = kyvhash_gpu_curve_row(9, 1, r, assembled.data() + r * row_words, row_words);
    });
  }
  // All threads have to be joined before codes and assembled are read; comparing earlier would be
  // a data race.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(codes, std::vector<int>(rows, 0));
  EXPECT_EQ(assembled, whole);
}

}  // namespace
