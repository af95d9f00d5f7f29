// Internals of the library wrapper that its tests reach; not part of the public interface.
#pragma once

#include <shared_mutex>

namespace kyvhash::detail {

// HASHING: held shared by every hash; the exit handler holds it exclusively for good.
[[nodiscard]] std::shared_mutex& hashing();

// How often `build_and_check` has started in this process.
[[nodiscard]] unsigned build_and_check_runs() noexcept;

}  // namespace kyvhash::detail
