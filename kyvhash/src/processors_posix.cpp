#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "processors.hpp"

namespace kyv::detail {

unsigned usable_processors() noexcept {
  // A set narrower than the kernel's mask is refused with EINVAL: it grows until it fits.
  for (int width = 1024; width <= (1 << 20); width *= 2) {
    cpu_set_t* set = CPU_ALLOC(width);
    if (set == nullptr) {
      break;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(width);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    const int failure = errno;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) {
      return count > 0 ? static_cast<unsigned>(count) : 1U;
    }
    if (failure != EINVAL) {
      break;
    }
  }
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

}  // namespace kyv::detail
