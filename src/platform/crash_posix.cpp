// POSIX form of the crash report: handlers for the hardware fault signals. They run on an
// alternate signal stack (so a stack overflow is reported too), use only async-signal-safe
// calls, write the line with one write(2) and then re-raise the signal with its default
// action, so the process still dies of it (exit status and core dump as without the report).
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "crash/crash.hpp"
#include "platform/crash.hpp"

namespace platform {

namespace {

constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;
constexpr std::size_t MAX_MODULES = 128;
constexpr std::size_t MAX_NAME = 80;
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

struct ModuleRange {
  std::uint64_t low = 0;   // lowest address of its loaded segments
  std::uint64_t high = 0;  // one past the highest
  std::uint64_t base = 0;  // load bias: offsets are what addr2line takes for the file
  char name[MAX_NAME] = {};
  std::size_t name_length = 0;
};

// The process's module snapshot: written by install_crash_report before any other thread
// exists and only read afterwards (by the handler, which may take no lock to ask the loader).
ModuleRange g_modules[MAX_MODULES];
std::atomic<std::size_t> g_module_count{0};
std::atomic<bool> g_installed{false};
alignas(16) unsigned char g_main_alt_stack[ALT_STACK_BYTES];

struct Snapshot {
  const char* executable_path;
  std::size_t executable_length;
  std::size_t count;
};

int collect_module(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& snapshot = *static_cast<Snapshot*>(data);
  if (snapshot.count >= MAX_MODULES) {
    return 1;
  }
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) {
      continue;
    }
    const std::uint64_t start = info->dlpi_addr + segment.p_vaddr;
    low = start < low ? start : low;
    high = start + segment.p_memsz > high ? start + segment.p_memsz : high;
  }
  if (low >= high) {
    return 0;
  }
  ModuleRange& module = g_modules[snapshot.count++];
  module.low = low;
  module.high = high;
  module.base = info->dlpi_addr;
  // The executable is listed with an empty name.
  const char* path = info->dlpi_name;
  std::size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0) {
    path = snapshot.executable_path;
    length = snapshot.executable_length;
  }
  module.name_length = crash::ascii_file_name(path, length, '/', module.name, MAX_NAME);
  return 0;
}

void take_module_snapshot() {
  char executable[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  Snapshot snapshot{executable, length > 0 ? static_cast<std::size_t>(length) : 0, 0};
  if (snapshot.executable_length == 0) {
    static constexpr char UNKNOWN[] = "main program";
    snapshot.executable_path = UNKNOWN;
    snapshot.executable_length = sizeof UNKNOWN - 1;
  }
  ::dl_iterate_phdr(collect_module, &snapshot);
  g_module_count.store(snapshot.count, std::memory_order_release);
}

bool find_module(std::uint64_t address, crash::Module& out) noexcept {
  const std::size_t count = g_module_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const ModuleRange& module = g_modules[i];
    if (address >= module.low && address < module.high) {
      out.file_name = std::string_view(module.name, module.name_length);
      out.base = module.base;
      return true;
    }
  }
  return false;
}

// A fault the kernel raised itself carries the address it could not use; one sent by another
// process (si_code <= 0) or a general-protection fault (SI_KERNEL) carries none.
bool kernel_gave_address(const siginfo_t* info) noexcept {
  return info != nullptr && info->si_code > 0 && info->si_code != SI_KERNEL;
}

crash::SignalFacts describe(int signal, const siginfo_t* info, const void* context) noexcept {
  crash::SignalFacts facts;
  const int code = info != nullptr ? info->si_code : 0;
  switch (signal) {
    case SIGSEGV:
      facts.name = "access violation";
      facts.signal_name = "SIGSEGV";
      facts.has_data_address = kernel_gave_address(info);
      break;
    case SIGBUS:
      facts.name = code == BUS_ADRALN ? "datatype misalignment" : "in-page error";
      facts.signal_name = "SIGBUS";
      facts.has_data_address = kernel_gave_address(info);
      break;
    case SIGILL:
      facts.name = code == ILL_PRVOPC || code == ILL_PRVREG ? "privileged instruction"
                                                            : "illegal instruction";
      facts.signal_name = "SIGILL";
      break;
    case SIGFPE:
      facts.name = code == FPE_INTDIV ? "integer division by zero" : "exception";
      facts.signal_name = "SIGFPE";
      break;
    default:
      facts.name = "exception";
      facts.signal_name = "signal";
      break;
  }
  if (facts.has_data_address) {
    facts.data_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  }

  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc != nullptr) {
    facts.has_instruction = true;
    facts.instruction = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    // A page fault's error code tells the access: bit 4 an instruction fetch, bit 1 a write.
    constexpr greg_t PAGE_FAULT = 14;
    if (signal == SIGSEGV && uc->uc_mcontext.gregs[REG_TRAPNO] == PAGE_FAULT) {
      const auto error = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
      facts.access = (error & 0x10) != 0  ? crash::ACCESS_EXECUTE
                     : (error & 0x2) != 0 ? crash::ACCESS_WRITE
                                          : crash::ACCESS_READ;
    }
  }
#elif defined(__aarch64__)
  if (uc != nullptr) {
    facts.has_instruction = true;
    facts.instruction = static_cast<std::uint64_t>(uc->uc_mcontext.pc);
  }
#else
  // Elsewhere the faulting instruction is known only for the signals that report it.
  if ((signal == SIGILL || signal == SIGFPE) && info != nullptr) {
    facts.has_instruction = true;
    facts.instruction = reinterpret_cast<std::uintptr_t>(info->si_addr);
  }
#endif
  static_cast<void>(uc);
  return facts;
}

extern "C" void report_fault(int signal, siginfo_t* info, void* context) {
  crash::Line line;
  const crash::SignalFacts facts = describe(signal, info, context);
  crash::Module module;
  const bool found = facts.has_instruction && find_module(facts.instruction, module);
  crash::build_signal_line(line, facts, found ? &module : nullptr);
  ssize_t written = -1;
  do {
    written = ::write(STDERR_FILENO, line.data(), line.size());
  } while (written < 0 && errno == EINTR);

  // The default action from here on. The signal stays blocked until this handler returns, and
  // then ends the process; a fault would anyway recur when its instruction runs again.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
}

bool use_alt_stack(void* memory, std::size_t size) noexcept {
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  stack.ss_flags = 0;
  return ::sigaltstack(&stack, nullptr) == 0;
}

}  // namespace

void install_crash_report() {
  if (g_installed.exchange(true)) {
    return;
  }
  take_module_snapshot();
  use_alt_stack(g_main_alt_stack, sizeof g_main_alt_stack);
  struct sigaction action{};
  action.sa_sigaction = report_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : FAULT_SIGNALS) {
    ::sigaction(signal, &action, nullptr);
  }
}

ThreadCrashStack::ThreadCrashStack() {
  void* memory =
      ::mmap(nullptr, ALT_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return;  // this thread's faults are still reported, only not a stack overflow
  }
  if (!use_alt_stack(memory, ALT_STACK_BYTES)) {
    ::munmap(memory, ALT_STACK_BYTES);
    return;
  }
  stack_ = memory;
}

ThreadCrashStack::~ThreadCrashStack() {
  if (stack_ == nullptr) {
    return;
  }
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) == 0) {
    ::munmap(stack_, ALT_STACK_BYTES);
  }
}

}  // namespace platform
