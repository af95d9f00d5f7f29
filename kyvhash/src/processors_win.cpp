#include <windows.h>

#include <bit>
#include <cstdint>

#include "processors.hpp"

namespace kyv::detail {

unsigned usable_processors() noexcept {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0) {
    if (process_mask != 0) {
      return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
    // Both masks are 0 when the threads already span several processor groups.
    if (const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); all > 0) {
      return static_cast<unsigned>(all);
    }
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1U;
}

}  // namespace kyv::detail
