// Installs the crash report the way start-up does, then faults in the way its one argument
// names, so that a test can check the line on standard error and how the process ended. Three
// modes that do not fault serve the tests of running a program for its output: "print" writes
// a WMI-style reading, "echo-args" writes each further argument on a line of its own, "hang"
// sleeps for half a minute.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/process.hpp"

namespace {

// Volatile accesses and operands: the compiler must emit the faulting instruction itself.
// Addresses in the lowest page are never mapped on Linux, Windows or Wine.
int write_low_page() {
  auto* volatile target = reinterpret_cast<volatile int*>(std::uintptr_t{0x10});
  *target = 1;
  return 0;
}

int read_low_page() {
  auto* volatile source = reinterpret_cast<volatile int*>(std::uintptr_t{0x20});
  return *source;
}

int divide_by_zero() {
  volatile int zero = 0;
  volatile int one = 1;
  return one / zero;
}

volatile std::uint64_t g_depth_limit = UINT64_MAX;

// Deep enough for any thread stack; the limit only keeps the compiler from calling it endless.
std::uint64_t recurse(std::uint64_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) {
    return frame[0];
  }
  return recurse(depth + 1) + static_cast<std::uint64_t>(frame[0]);
}

int overflow_on_a_thread() {
  const auto started =
      platform::start_thread("deep", [] { std::printf("%llu\n", (unsigned long long)recurse(0)); });
  if (!started) {
    std::fprintf(stderr, "no thread: %s\n", started.error().c_str());
    return 4;
  }
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  platform::install_crash_filter();
  const char* mode = argc > 1 ? argv[1] : "";
  int result = 2;
  if (std::strcmp(mode, "write") == 0) {
    result = write_low_page();
  } else if (std::strcmp(mode, "read") == 0) {
    result = read_low_page();
  } else if (std::strcmp(mode, "divide") == 0) {
    result = divide_by_zero();
  } else if (std::strcmp(mode, "illegal") == 0) {
    __builtin_trap();
  } else if (std::strcmp(mode, "thread-overflow") == 0) {
    result = overflow_on_a_thread();
  } else if (std::strcmp(mode, "print") == 0) {
    std::fputs(" 3032\n", stdout);
    std::fprintf(stderr, "this goes nowhere\n");
    return 0;
  } else if (std::strcmp(mode, "echo-args") == 0) {
    for (int i = 2; i < argc; ++i) {
      std::printf("%s\n", argv[i]);
    }
    return 0;
  } else if (std::strcmp(mode, "hang") == 0) {
    std::fputs("partial", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  } else {
    std::fprintf(stderr,
                 "usage: miner_crash_helper "
                 "write|read|divide|illegal|thread-overflow|print|echo-args|hang\n");
    return 2;
  }
  std::fprintf(stderr, "no fault (%d)\n", result);
  return 3;
}
