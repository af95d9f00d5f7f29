#pragma once
// SHA-256 (FIPS 180-4) from the platform's own implementation: OpenSSL's libcrypto on POSIX,
// the system's cryptography provider on Windows. Pure, thread-safe, callable from any thread.

#include <array>
#include <cstdint>
#include <span>

namespace platform {

// The 32-byte digest of `data`, in its usual byte order.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) noexcept;

}  // namespace platform
