// How many threads the table builders start. One form per platform (processors_posix.cpp,
// processors_win.cpp).
#pragma once

namespace kyv::detail {

// The processors this process may run on (its affinity mask), so that a builder under
// `taskset` or a narrowed Windows affinity starts no more threads than can run at once. At
// least 1; the machine's count when the mask cannot be read.
[[nodiscard]] unsigned usable_processors() noexcept;

}  // namespace kyv::detail
