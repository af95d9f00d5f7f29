// Memory hints for the large read-only tables. One form per platform (memory_posix.cpp,
// memory_win.cpp).
#pragma once

#include <cstddef>

namespace kyv::detail {

// The alignment that lets the system back a table with large pages.
inline constexpr std::size_t large_page_alignment = std::size_t{2} << 20;

// Asks the system to back [p, p + bytes) with large pages; the tables are read at random, so
// fewer TLB misses pay directly. A hint only: nothing changes when it is refused.
void advise_large_pages(void* p, std::size_t bytes) noexcept;

}  // namespace kyv::detail
