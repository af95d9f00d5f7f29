#pragma once
// The signed-digit kernels as host functions (the kernel text compiled as C++ for the window
// code KYV_SIGNED_CODE). Pointers are host memory in the layouts the kernels read and write; every
// call returns when all its work items are done.
#include <array>
#include <cstdint>

namespace signed_digit_host {

void build_row(std::uint64_t* row, const std::uint64_t* base, std::uint32_t count,
               std::uint32_t work_items);
void batch(const std::uint64_t* tables, const std::uint8_t* in, std::uint32_t count,
           std::uint8_t* out);
void scan(const std::uint64_t* tables, const std::uint8_t* header76, std::uint32_t start_nonce,
          std::uint32_t nonce_count, const std::uint64_t* target, std::uint32_t* hits,
          std::uint32_t max_hits, std::uint32_t work_items);

// The affine k * P from one curve table (x limbs, then y limbs; the invalid point for k = 0
// mod n), with the kernel's signed-digit sum and its own inversion.
using CurvePoint = std::array<std::uint64_t, 8>;
CurvePoint curve_mul(const std::uint64_t* table, const std::array<std::uint64_t, 4>& k);

// Entries of one curve table.
std::uint64_t points_per_curve();

}  // namespace signed_digit_host
