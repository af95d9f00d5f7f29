#pragma once
// The processors a test thread may run on, and a body run on a thread narrowed to some of them
// (as `taskset` narrows a process, and as a child started from that thread inherits). POSIX.

#include <sched.h>

#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// The processors the calling thread's affinity mask allows, in ascending order.
inline std::vector<int> allowed_processors() {
  cpu_set_t own;
  CPU_ZERO(&own);
  std::vector<int> allowed;
  if (::sched_getaffinity(0, sizeof own, &own) != 0) {
    return allowed;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      allowed.push_back(cpu);
    }
  }
  return allowed;
}

// Runs `body` on a thread of its own whose mask allows `cpus` alone, and waits for it; the
// caller's own mask stays as it was. False, without running `body`, when the mask was refused.
template <typename Body>
bool run_narrowed(const std::vector<int>& cpus, Body&& body) {
  bool narrowed = false;
  std::thread([&] {
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (const int cpu : cpus) {
      CPU_SET(cpu, &narrow);
    }
    narrowed = ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    if (narrowed) {
      std::forward<Body>(body)();
    }
  }).join();
  return narrowed;
}

}  // namespace testing_support
