#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace platform {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // EVP_Digest fails only when the provider cannot be loaded, which leaves the process unable
  // to build any header; a silent zero digest would make every share wrong.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace platform
