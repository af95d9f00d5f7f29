#include "memory.hpp"

namespace kyv::detail {

// Large pages on Windows need the "lock pages in memory" privilege, which miners rarely have;
// the tables stay on normal pages there.
void advise_large_pages(void*, std::size_t) noexcept {}

}  // namespace kyv::detail
