// Installs the miner's crash filter the way start-up does and then faults in the way its one
// argument names, so that a test can check the single line the filter writes to stderr. The
// faulting address, where there is one, goes to stdout first as 16 hexadecimal digits.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "write") == 0)
    return write_forbidden();
  if (std::strcmp(mode, "read") == 0)
    return read_forbidden();
  if (std::strcmp(mode, "execute") == 0)
    return execute_forbidden();
  if (std::strcmp(mode, "raise-foreign") == 0)
    return raise_foreign();
  if (std::strcmp(mode, "divide-by-zero") == 0)
    return divide_by_zero();
  std::fprintf(stderr,
               "usage: windows_crash_fault write|read|execute|raise-foreign|divide-by-zero\n");
  return 2;
}
