// Ending the calling thread alone, for the library's fatal errors on threads other than the
// main one. One form per platform (thread_exit_posix.cpp, thread_exit_win.cpp).
#pragma once

namespace kyvhash::detail {

// Ends the calling thread; never returns. On POSIX the thread's stack is unwound (destructors
// run, so held locks are released; a noexcept frame on the way ends the process instead). On
// Windows the thread ends where it stands, without unwinding.
[[noreturn]] void end_current_thread();

}  // namespace kyvhash::detail
