#include <sys/mman.h>

#include "memory.hpp"

namespace kyv::detail {

void advise_large_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace kyv::detail
