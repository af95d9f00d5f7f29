// The GPU kernel's work per hash, counted: the kernel text's counting host build (cost_int.hpp)
// runs one KYVHash at window 16 and prints per stage the 32-bit instructions a card would
// execute, beside the schoolbook minimum of the same modular products. The counts are exact, so
// they hold on any machine. See bench/README.md for how to read them.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <kyvhash/kyvhash.h>
#include <kyvhash/lib.hpp>

#include "cost_int.hpp"
#include "kernel_host.hpp"

namespace {
namespace cost = kyv::kernel_cost;

// Stage k of the counts runs from profiling mark k - 1 to mark k.
constexpr const char* stage_names[] = {
    "header parts",         "expansion", "stage 1", "stage 2", "stage 3", "stage 4",
    "output and final hash"};

std::uint64_t sum(const cost::StageCounts& c, std::initializer_list<cost::Kind> kinds) {
  std::uint64_t s = 0;
  for (const auto k : kinds) {
    s += c[static_cast<std::size_t>(k)];
  }
  return s;
}

unsigned long long ull(std::uint64_t v) {
  return static_cast<unsigned long long>(v);
}
}  // namespace

int main() {
  const auto build = kyv::kernel_host::build();
  const unsigned window = build.window;
  const auto vectors = kyvhash::header_vectors();
  // The CUDA modules' buffer: the power part with their rows, then the curve tables.
  auto tables = kyvhash::gpu_power_tables_bits(build.pow256_bits);
  auto curves = kyvhash::gpu_tables(window);
  if (vectors.empty() || !tables || !curves) {
    std::fprintf(stderr, "kernel_cost: %s\n",
                 !tables   ? tables.error().c_str()
                 : !curves ? curves.error().c_str()
                           : "the library has no header vector");
    return 1;
  }
  tables->insert(tables->end(),
                 curves->begin() + static_cast<std::ptrdiff_t>(kyvhash_gpu_part_u64(window, 0)),
                 curves->end());
  *curves = {};
  const auto& vector = vectors.front();
  std::vector<std::uint8_t> digest(32);
  cost::tally = {};
  cost::tally.table_begin = tables->data();
  cost::tally.table_end = tables->data() + tables->size();
  kyv::kernel_host::kyvhash_batch({0, 1}, tables->data(), vector.header.data(), 1, digest.data());
  if (!std::equal(digest.begin(), digest.end(), vector.digest.begin())) {
    std::fprintf(stderr, "kernel_cost: the counted kernel's hash differs from the library's\n");
    return 1;
  }

  std::printf("KYVHash at window %u, one hash, 32-bit instructions:\n", window);
  std::printf("%-22s %9s %9s %9s %9s %9s %9s %9s %9s | %9s %9s %6s\n", "stage", "mul.lo", "mul.hi",
              "mul.wide", "mad", "mad.cc", "add.cc", "table ld", "other", "slots", "schoolbk",
              "ratio");
  cost::StageCounts total{};
  std::uint64_t slots = 0, minimum = 0;
  for (std::size_t s = 0; s < std::size(stage_names); ++s) {
    const auto& c = cost::tally.counts[s];
    for (int k = 0; k < cost::kinds; ++k) {
      total[static_cast<std::size_t>(k)] += c[static_cast<std::size_t>(k)];
    }
    const auto stage_slots = cost::slots(c);
    const auto stage_minimum = cost::schoolbook_slots(cost::tally.products[s]);
    slots += stage_slots;
    minimum += stage_minimum;
    std::printf("%-22s %9llu %9llu %9llu %9llu %9llu %9llu %9llu %9llu | %9llu %9llu",
                stage_names[s], ull(c[cost::mul_lo]), ull(c[cost::mul_hi]), ull(c[cost::mul_wide]),
                ull(sum(c, {cost::mad_lo, cost::mad_hi, cost::mad_wide})),
                ull(sum(c, {cost::mad_lo_cc, cost::mad_hi_cc})), ull(c[cost::carry_add]),
                ull(c[cost::table_load]), ull(c[cost::other]), ull(stage_slots),
                ull(stage_minimum));
    if (stage_minimum != 0) {
      std::printf(" %6.2f\n",
                  static_cast<double>(stage_slots) / static_cast<double>(stage_minimum));
    } else {
      std::printf(" %6s\n", "-");
    }
  }
  std::printf("modular products per hash (64/128/256 bits): ");
  for (int k = 0; k < cost::product_sizes; ++k) {
    std::uint64_t p = 0, q = 0;
    for (const auto& stage : cost::tally.products) {
      p += stage.products[static_cast<std::size_t>(k)];
      q += stage.squarings[static_cast<std::size_t>(k)];
    }
    std::printf("%s%llu products and %llu squarings", k == 0 ? "" : ", ", ull(p), ull(q));
  }
  std::printf("\n");
  const auto rest = total[cost::carry_add] + total[cost::other];
  std::printf(
      "multiply slots per hash: %llu (%.2f x the schoolbook minimum); other integer "
      "instructions per hash: %llu\n",
      ull(slots), static_cast<double>(slots) / static_cast<double>(minimum), ull(rest));
}
