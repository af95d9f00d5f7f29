#include <pthread.h>

#include "thread_exit.hpp"

namespace kyvhash::detail {

void end_current_thread() {
  pthread_exit(nullptr);
}

}  // namespace kyvhash::detail
