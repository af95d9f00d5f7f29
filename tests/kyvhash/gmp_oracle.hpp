// GMP as the oracle of the library's modular arithmetic: an owner of one GMP integer and the
// conversions from and to `UInt<L>`.
#pragma once

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "uint.hpp"

namespace gmp_oracle {

// RAII holder of one GMP integer.
class Mpz {
 public:
  Mpz() { mpz_init(z_); }
  ~Mpz() { mpz_clear(z_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return z_; }
  mpz_srcptr get() const { return z_; }

 private:
  mpz_t z_;
};

template <std::size_t L>
void to_mpz(const kyv::detail::UInt<L>& x, Mpz& out) {
  mpz_import(out.get(), L, -1, sizeof(std::uint64_t), 0, 0, x.v.data());
}

template <std::size_t L>
kyv::detail::UInt<L> from_mpz(const Mpz& z) {
  kyv::detail::UInt<L> r{};
  EXPECT_LE(mpz_sizeinbase(z.get(), 2), 64 * L);
  std::size_t count = 0;
  mpz_export(r.v.data(), &count, -1, sizeof(std::uint64_t), 0, 0, z.get());
  return r;
}

}  // namespace gmp_oracle
