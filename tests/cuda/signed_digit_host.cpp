// The signed-digit kernel text compiled as plain C++: each work item is a call of the kernel
// function with the work-item index set, spread over a few threads. With KYV_ASM_ARITH (and the
// form's define, KYV_CARRY_ROWS for the modules' own) the arithmetic is the CUDA build's: the
// form's generated instruction lists on their host model (asm_host.hpp).
#include "signed_digit_host.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(KYV_ASM_ARITH)
#include "asm_model.hpp"
#endif

namespace signed_digit_host {
namespace kernel {

struct WorkItem {
  unsigned id;
  unsigned size;
};
thread_local WorkItem kyv_host_work_item;

#define KYV_HOST_CXX 1
#if defined(KYV_ASM_ARITH)
#include "asm_host.hpp"
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include "signed_digit.cl"
#pragma GCC diagnostic pop

u64 points_per_curve() {
  return SD_POINTS;
}

}  // namespace kernel

namespace {

// Runs `body(id)` for every work item, `threads` at a time.
template <class Body>
void run_work_items(std::uint32_t work_items, Body body) {
  const unsigned threads =
      std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 8u));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([=] {
      for (std::uint32_t id = t; id < work_items; id += threads) {
        kernel::kyv_host_work_item = {id, work_items};
        body();
      }
    });
  }
  for (auto& thread : pool) {
    thread.join();
  }
}

}  // namespace

void build_row(std::uint64_t* row, const std::uint64_t* base, std::uint32_t count,
               std::uint32_t work_items) {
  run_work_items(work_items, [=] {
    kernel::kyvhash_build_row(reinterpret_cast<kernel::u64*>(row),
                              reinterpret_cast<const kernel::u64*>(base), count);
  });
}

void batch(const std::uint64_t* tables, const std::uint8_t* in, std::uint32_t count,
           std::uint8_t* out) {
  run_work_items((count + 15) / 16, [=] {
    kernel::kyvhash_batch(reinterpret_cast<const kernel::u64*>(tables), in, count, out);
  });
}

void scan(const std::uint64_t* tables, const std::uint8_t* header76, std::uint32_t start_nonce,
          std::uint32_t nonce_count, const std::uint64_t* target, std::uint32_t* hits,
          std::uint32_t max_hits, std::uint32_t work_items) {
  run_work_items(work_items, [=] {
    kernel::kyvhash_scan(reinterpret_cast<const kernel::u64*>(tables), header76, start_nonce,
                         nonce_count, reinterpret_cast<const kernel::u64*>(target), hits, max_hits);
  });
}

CurvePoint curve_mul(const std::uint64_t* table, const std::array<std::uint64_t, 4>& k) {
  kernel::u256 scalar;
  std::copy(k.begin(), k.end(), scalar.v);
  kernel::u256 x, y;
  kernel::sd_curve_mul(reinterpret_cast<const kernel::u64*>(table), scalar, &x, &y);
  CurvePoint point;
  std::copy(x.v, x.v + 4, point.begin());
  std::copy(y.v, y.v + 4, point.begin() + 4);
  return point;
}

std::uint64_t points_per_curve() {
  return kernel::points_per_curve();
}

}  // namespace signed_digit_host
