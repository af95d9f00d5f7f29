// The counting integers of the kernel's cost build on small products whose instruction counts
// are known by hand: values stay those of the plain integers, and each operation lands in the
// kind and the stage the model gives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cost_int.hpp"

namespace {

namespace cost = kyv::kernel_cost;
using cost::I32;
using cost::I64;
using cost::U32;
using cost::U64;

cost::StageCounts counts_of(int stage = 0) {
  return cost::tally.counts[static_cast<std::size_t>(stage)];
}

// Expected counts, kinds not named being zero.
cost::StageCounts expect(std::initializer_list<std::pair<cost::Kind, std::uint64_t>> kinds) {
  cost::StageCounts c{};
  for (const auto& [k, n] : kinds) {
    c[static_cast<std::size_t>(k)] = n;
  }
  return c;
}

std::string show(const cost::StageCounts& c) {
  std::string s;
  for (const auto v : c) {
    s += std::to_string(v) + " ";
  }
  return s;
}

// Two 2-word operands, schoolbook with a 64-bit accumulator per row, as the portable products
// of the kernel text are written.
void mul2_rows(const U32* a, const U32* b, U32* t) {
  for (int i = 0; i < 4; ++i) {
    t[i] = 0;
  }
  for (int i = 0; i < 2; ++i) {
    U64 c = 0;
    for (int j = 0; j < 2; ++j) {
      const U64 acc = (U64)a[i] * b[j] + t[i + j] + c;
      t[i + j] = (U32)acc;
      c = acc >> 32;
    }
    t[i + 2] = (U32)c;
  }
}

TEST(CostInt, SmallProductsCountAsTheModelSays) {
  struct Case {
    const char* what;
    std::uint64_t (*run)();
    std::uint64_t value;
    cost::StageCounts want;
  };
  const Case cases[] = {
      {"32-bit product", [] { return std::uint64_t{U32(0xfffffffbu) * U32(7u)}; },
       std::uint64_t{0xfffffffbu * 7u} & 0xffffffffu, expect({{cost::mul_lo, 1}})},
      {"product of two words", [] { return std::uint64_t{(U64)U32(0xffffffffu) * U32(3u)}; },
       0x2fffffffdULL, expect({{cost::mul_wide, 1}})},
      {"word product added to at once",
       [] { return std::uint64_t{(U64)U32(5u) * U32(6u) + U64(1ULL << 40)}; }, 30 + (1ULL << 40),
       expect({{cost::mad_wide, 1}})},
      {"one operand wider than a word", [] { return std::uint64_t{U64(1ULL << 40) * U64(3u)}; },
       3ULL << 40, expect({{cost::mul_wide, 1}, {cost::mul_lo, 1}})},
      {"both operands wider than a word",
       [] { return std::uint64_t{U64(1ULL << 40) * U64((1ULL << 33) + 1)}; },
       (1ULL << 40) * ((1ULL << 33) + 1), expect({{cost::mul_wide, 1}, {cost::mul_lo, 2}})},
      {"signed words, negative", [] { return static_cast<std::uint64_t>(I64(I32(-3)) * I32(5)); },
       static_cast<std::uint64_t>(-15LL), expect({{cost::mul_wide, 1}})},
      {"signed, wider than a word",
       [] { return static_cast<std::uint64_t>(I64(-(1LL << 35)) * I32(2)); },
       static_cast<std::uint64_t>(-(1LL << 36)), expect({{cost::mul_wide, 1}, {cost::mul_lo, 1}})},
      {"high half of a 64-bit product",
       [] { return std::uint64_t{cost::kyv_cost_mulhi64(U64(~0ULL), U64(~0ULL))}; }, ~0ULL - 1,
       expect({{cost::mul_hi, 1}, {cost::mul_wide, 3}, {cost::carry_add, 4}})},
      {"64-bit addition and subtraction",
       [] { return std::uint64_t{U64(10u) + U64(5u) - U64(3u)}; }, 12,
       expect({{cost::carry_add, 4}})},
      {"64-bit shift and exclusive or", [] { return std::uint64_t{(U64(6u) >> 1) ^ U64(1u)}; }, 2,
       expect({{cost::other, 4}})},
      {"32-bit addition", [] { return std::uint64_t{U32(0xffffffffu) + U32(2u)}; }, 1,
       expect({{cost::other, 1}})},
      {"halves of a 64-bit word, joined the other way round",
       [] {
         U32 lo, hi;
         cost::kyv_cost_split64(U64(0x0123456789abcdefULL), &lo, &hi);
         return std::uint64_t{cost::kyv_cost_join64(hi, lo)};
       },
       0x89abcdef01234567ULL, expect({})},
      {"funnel shift of two words, the count taken modulo 32",
       [] { return std::uint64_t{cost::kyv_cost_shf_r32(U32(0x89abcdefu), U32(0x01234567u), 40)}; },
       0x6789abcdULL, expect({{cost::other, 1}})},
      {"2 x 2 word rows",
       [] {
         const U32 a[2] = {0xffffffffu, 0xffffffffu}, b[2] = {0xffffffffu, 0xfffffffeu};
         U32 t[4];
         mul2_rows(a, b, t);
         return std::uint64_t{t[1].v} << 32 | t[0].v;
       },
       // (2^64 - 1)(2^64 - 2^32 - 1), low 64 bits: 2^32 + 1.
       (1ULL << 32) + 1,
       // Each of the four partial products is one mad.wide with the word it lands on, the
       // running carry one 64-bit addition and the carry's extraction one 64-bit shift.
       expect({{cost::mad_wide, 4}, {cost::carry_add, 8}, {cost::other, 8}})},
  };
  for (const auto& c : cases) {
    cost::tally = {};
    EXPECT_EQ(c.run(), c.value) << c.what;
    EXPECT_EQ(counts_of(), c.want) << c.what << ": " << show(counts_of());
  }
}

TEST(CostInt, SlotsWeighHighAndWideProductsTwice) {
  cost::StageCounts c = expect({{cost::mul_lo, 3},
                                {cost::mul_hi, 5},
                                {cost::mul_wide, 7},
                                {cost::mad_wide, 11},
                                {cost::mad_lo_cc, 13},
                                {cost::mad_hi_cc, 17},
                                {cost::carry_add, 100},
                                {cost::other, 1000}});
  EXPECT_EQ(cost::slots(c), 3u + 2 * 5 + 2 * 7 + 2 * 11 + 13 + 2 * 17);
}

TEST(CostInt, InstructionListsCountAsListed) {
  // A routine's instruction list by kind, each kind a different number, so that a kind counted
  // as another shows.
  struct Ops {
    int mul_lo, mul_hi, mul_wide, mad_lo, mad_hi, mad_wide, add, mov;
  };
  cost::tally = {};
  cost::tally.stage = 1;
  cost::add_ops(Ops{1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(counts_of(1), expect({{cost::mul_lo, 1},
                                  {cost::mul_hi, 2},
                                  {cost::mul_wide, 3},
                                  {cost::mad_lo_cc, 4},
                                  {cost::mad_hi_cc, 5},
                                  {cost::mad_wide, 6},
                                  {cost::carry_add, 7},
                                  {cost::other, 8}}));
  EXPECT_EQ(cost::slots(counts_of(1)), 1u + 2 * 2 + 2 * 3 + 4 + 2 * 5 + 2 * 6);
  EXPECT_EQ(cost::slots(counts_of(0)), 0u);
}

TEST(CostInt, SchoolbookSlotsOfProductsAndSquarings) {
  // n^2 (or n(n + 1)/2) partial products and n + 1 for the reduction, two slots each.
  const struct {
    std::uint64_t words;
    bool square;
    std::uint64_t slots;
  } cases[] = {{2, false, 14}, {2, true, 12},   {4, false, 42},
               {4, true, 30},  {8, false, 146}, {8, true, 90}};
  for (const auto& c : cases) {
    EXPECT_EQ(cost::schoolbook_slots(c.words, c.square), c.slots) << c.words << " " << c.square;
  }
  cost::tally = {};
  cost::tally.stage = 2;
  cost::note_product(8, false);
  cost::note_product(8, true);
  cost::note_product(2, true);
  EXPECT_EQ(cost::schoolbook_slots(cost::tally.products[2]), 146u + 90 + 12);
  EXPECT_EQ(cost::schoolbook_slots(cost::tally.products[0]), 0u);
}

TEST(CostInt, TableReadsAndStages) {
  std::vector<U64> table = {U64(1u), U64(2u), U64(3u)};
  const U64 outside = U64(4u);
  cost::tally = {};
  cost::tally.table_begin = table.data();
  cost::tally.table_end = table.data() + table.size();
  cost::tally.stage = 3;
  const U64 x = table[2];
  const U64 y = outside;
  U64 z;
  z = table[0];
  EXPECT_EQ(x.v + y.v + z.v, 8u);
  EXPECT_EQ(counts_of(3), expect({{cost::table_load, 2}}));
  EXPECT_EQ(counts_of(0), cost::StageCounts{});
}

}  // namespace
