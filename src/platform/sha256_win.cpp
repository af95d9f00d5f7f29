// SHA-256 from the system's cryptography provider (BCrypt, "Cryptography API: Next Generation").
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "platform/sha256.hpp"

namespace platform {
namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

// The algorithm provider, opened once for the process and never closed: it is read-only and
// may be shared by every thread, and closing it at exit would race threads still hashing.
BCRYPT_ALG_HANDLE provider() noexcept {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      std::abort();
    }
    return h;
  }();
  return handle;
}

class HashObject {
 public:
  HashObject() noexcept {
    if (!succeeded(BCryptCreateHash(provider(), &handle_, nullptr, 0, nullptr, 0, 0))) {
      std::abort();
    }
  }
  ~HashObject() { BCryptDestroyHash(handle_); }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;
  BCRYPT_HASH_HANDLE get() const noexcept { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) noexcept {
  // A provider that fails here leaves the process unable to build any header; a silent zero
  // digest would make every share wrong, so failures abort as on the other platforms.
  const HashObject hash;
  while (!data.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!succeeded(BCryptHashData(hash.get(), const_cast<PUCHAR>(data.data()), chunk, 0))) {
      std::abort();
    }
    data = data.subspan(chunk);
  }
  std::array<std::uint8_t, 32> out{};
  if (!succeeded(BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(out.size()), 0))) {
    std::abort();
  }
  return out;
}

}  // namespace platform
