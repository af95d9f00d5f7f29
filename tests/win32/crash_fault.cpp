// Installs the miner's crash filter the way start-up does and then faults in the way its one
// argument names, so that a test can check the single line the filter writes to stderr. The
// faulting address, where there is one, goes to stdout first as 16 hexadecimal digits.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/process.hpp"

namespace {

// A committed page that may not be touched at all: an access to it faults at exactly that
// address on Windows and under Wine alike (Wine, unlike Windows, may map the page at zero).
unsigned char* forbidden_page() {
  void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  if (page == nullptr) {
    std::fprintf(stderr, "VirtualAlloc failed\n");
    std::exit(3);
  }
  std::printf("%016llX\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(page)));
  std::fflush(stdout);
  return static_cast<unsigned char*>(page);
}

// Volatile accesses and operands: the compiler must emit the faulting instruction itself.
int write_forbidden() {
  volatile unsigned char* target = forbidden_page() + 0x10;
  *target = 1;
  return 0;
}

int read_forbidden() {
  volatile unsigned char* source = forbidden_page() + 0x20;
  return *source;
}

int execute_forbidden() {
  using Code = void (*)();
  Code volatile code = reinterpret_cast<Code>(forbidden_page());
  code();
  return 0;
}

// The same write on a thread started the way the miner starts its workers.
int write_forbidden_on_a_thread() {
  unsigned char* page = forbidden_page();
  const auto started = platform::start_thread("faulting", [page] {
    volatile unsigned char* target = page + 0x10;
    *target = 1;
  });
  if (!started) {
    std::fprintf(stderr, "no thread: %s\n", started.error().c_str());
    return 4;
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}

int raise_foreign() {
  RaiseException(0xE06D7363, 0, 0, nullptr);  // a code the filter has no name for
  return 0;
}

int divide_by_zero() {
  volatile int zero = 0;
  volatile int one = 1;
  return one / zero;
}

}  // namespace

int main(int argc, char** argv) {
  platform::install_crash_filter();
  struct Mode {
    const char* name;
    int (*fault)();
  };
  constexpr Mode MODES[] = {
      {"write", write_forbidden},       {"read", read_forbidden},
      {"execute", execute_forbidden},   {"thread-write", write_forbidden_on_a_thread},
      {"raise-foreign", raise_foreign}, {"divide-by-zero", divide_by_zero}};
  const char* wanted = argc > 1 ? argv[1] : "";
  for (const Mode& mode : MODES) {
    if (std::strcmp(mode.name, wanted) == 0) {
      return mode.fault();
    }
  }
  std::fprintf(stderr, "usage: win32_crash_fault MODE, with MODE one of:");
  for (const Mode& mode : MODES) {
    std::fprintf(stderr, " %s", mode.name);
  }
  std::fprintf(stderr, "\n");
  return 2;
}
