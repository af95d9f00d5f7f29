#include <windows.h>

#include "thread_exit.hpp"

namespace kyvhash::detail {

void end_current_thread() {
  ExitThread(0);
}

}  // namespace kyvhash::detail
