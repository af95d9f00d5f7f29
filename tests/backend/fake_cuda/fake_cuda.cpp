// A scriptable stand-in for the CUDA driver (libcuda.so.1 on Linux, nvcuda.dll on Windows): the
// entry points the miner resolves, answering from a script, and balance sheets of what was
// retained and released, allocated and freed. Device memory is host memory, so copies and
// memsets really move bytes. Modules load from PTX text or an ELF image and offer their entry
// points; kyvhash_scan, kyvhash_batch and kyvhash_build_row run when launched, through a host
// build of the kernel text (built without sanitizers, so sanitized runs stay quick) at the window
// of their module: the driver recognises the modules the miner carries
// (backend/cuda/modules.hpp) by their bytes, PTX text or machine code alike. Windows 16, 18, 19
// and 20 have host builds (the mixed windows' tables, 8.6 and 30 GB, are more than a test
// affords); launches from a carried module of any other window are refused
// (CUDA_ERROR_NOT_SUPPORTED); a module it does not recognise (a test's own text) runs at window
// 16.
//
// Work is asynchronous as on a card: launches, async copies and memsets, event records, stream
// waits on events and stream-ordered frees are queued per stream (the default stream of each
// context) and carried out in order by a thread of that stream. Launch parameters and the source
// of a host-to-device copy are taken at the call. Stream and event synchronisation and
// cuCtxDestroy_v2 wait for the queue; cuEventQuery answers CUDA_ERROR_NOT_READY while an event's
// record is queued; cuMemFree_v2 and cuMemFreeHost wait until every stream is idle. A
// stream-ordered free counts (and logs) at the call and frees the memory when the stream reaches
// it.
//
// Knobs: a spec of ';'-separated items, read from the environment variable KYV_FAKE_CUDA when
// the library loads and replaceable with fake_cuda_configure(spec), which also empties the call
// counts and balance sheets:
//   devices=N              the card count (default 0)
//   name.I=TEXT            card I's name (default "Fake CUDA Card")
//   version=V              cuDriverGetVersion's answer (default 12080)
//   attr.I.A=V             card I's attribute A (defaults: 75 -> 8, 76 -> 6, 16 -> 82 (the
//                          multiprocessors), 39 -> 1536 (threads a multiprocessor), 115 -> 1)
//   mem.I=FREE:TOTAL       card I's memory in bytes (default 8 GiB of 12 GiB free); what its
//                          contexts hold comes off the free part: cuMemAlloc_v2 and
//                          cuMemAllocAsync take from it (CUDA_ERROR_OUT_OF_MEMORY past it), a
//                          free gives back, cuMemGetInfo_v2 reports what is left
//   occupancy=N            blocks a multiprocessor runs at once, for any function (default 4)
//   elapsed=MS             cuEventElapsedTime's answer in milliseconds (default 2.5)
//   elapsed.W=MS           the answer when the end event was recorded after a launch from a
//                          module of window W (for example elapsed.18=20.5), else elapsed
//   corrupt_build=N        the Nth kyvhash_build_row launch (from 1) leaves one wrong word in
//                          its row's first point
//   keep_rows=BYTES        kyvhash_build_row keeps the rows it builds, up to BYTES in all, for
//                          the process (beyond later scripts); a launch of a kept row (the same
//                          base point and count, at any grid) copies it instead of running the
//                          kernel, so a test preparing one window many times builds its rows
//                          once (the row builder itself is checked at many launch sizes against
//                          the library in tests/kernel). Counts and corrupt_build as ever
//   timeline=PATH          appends a line to PATH (emptied first) as each launch ends:
//                          "FUNCTION COUNT queued=NS start=NS end=NS next=0|1", COUNT being the
//                          launch's nonces (scan), headers (batch) or points (build_row), the
//                          times in nanoseconds of a steady clock, and next=1 when the stream
//                          already held another launch as this one ended
//   fail=ENTRY[.I]:N[:CODE]  the Nth call (from 1; 0: every call) of ENTRY, or of ENTRY for
//                          card I, fails with CODE (default CUDA_ERROR_OUT_OF_MEMORY, 2);
//                          may be given several times; a wait (cuStreamSynchronize,
//                          cuEventSynchronize) fails once the work it waits for is over. ENTRY
//                          is the exported name, for example cuMemAllocAsync or
//                          cuDevicePrimaryCtxRetain.0; cuModuleLoadData.ptx and
//                          cuModuleLoadData.elf count the loads of PTX text and of machine code
//                          apart (a refused machine-code image: fail=cuModuleLoadData.elf:0:200),
//                          and cuModuleLoadData.STEM the loads of one carried module, PTX or
//                          machine code, by its stem (no window 18 at all:
//                          fail=cuModuleLoadData.kyvhash_w18:0)
// Local memory as a card reserves it: a function of a carried module reports (cuFuncGetAttribute,
// CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES) the stack frame ptxas gave its entry point in the build
// (backend/cuda/modules.hpp: FRAME_TABLE): of the image it was loaded from, or for PTX text of
// the image of the highest architecture not above the card's (else the lowest); other modules'
// functions report 0. A launch needing frame x threads a multiprocessor x multiprocessors, more
// than its context holds, grows the context's reservation to that from the free memory or fails
// with CUDA_ERROR_OUT_OF_MEMORY; the reservation stays until the context goes.
// Error names and descriptions exist for 0, 1, 2, 3, 100, 101, 200, 201, 218, 500, 600, 700,
// 801 and 999; cuGetErrorString can be made to fail like any entry.
//
// Balance sheets, read with fake_cuda_count(KEY): "retain", "release" (primary contexts),
// "ctx_create", "ctx_destroy", "alloc", "free" (device memory), "host_alloc", "host_free",
// "event_create", "event_destroy", "module_load" (and "module_load.ptx", "module_load.elf"),
// "module_unload", "launch.F" (launches of function F) with "grid.F" and "block.F" (its last
// launch's grid and block size); fake_cuda_calls(ENTRY) counts the calls of one entry, and
// fake_cuda_thread(ENTRY) names the thread that called it last ("" where the system gives no
// name).
#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zlib.h>

#include "backend/cuda/modules.hpp"
#include "kernel_host.hpp"

// The host builds of the kernel text, one a window (tests/backend/CMakeLists.txt).
KYV_KERNEL_HOST_ENTRIES(w16)
KYV_KERNEL_HOST_ENTRIES(w18)
KYV_KERNEL_HOST_ENTRIES(w19)
KYV_KERNEL_HOST_ENTRIES(w20)

#ifdef _WIN32
#include <windows.h>
#define EXPORT extern "C" __declspec(dllexport)
#else
#include <pthread.h>
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using CUresult = int;
constexpr CUresult SUCCESS = 0;
constexpr CUresult INVALID_VALUE = 1;
constexpr CUresult OUT_OF_MEMORY = 2;
constexpr CUresult NOT_INITIALIZED = 3;
constexpr CUresult INVALID_DEVICE = 101;
constexpr CUresult INVALID_CONTEXT = 201;
constexpr CUresult INVALID_PTX = 218;
constexpr CUresult NOT_FOUND = 500;
constexpr CUresult NOT_READY = 600;
constexpr CUresult NOT_SUPPORTED = 801;

struct Context {
  int device = -1;  // -1 for none
  bool primary = false;
  std::uint32_t launched = 0;  // the window of the module of its last launch (0: none known)
  std::uint64_t local = 0;     // its local-memory reservation, grown by launches
};

struct Script {
  int devices = 0;
  int version = 12080;
  int occupancy = 4;
  float elapsed_ms = 2.5F;
  std::map<std::uint32_t, float> elapsed_by_window;
  long corrupt_build = 0;
  std::uint64_t keep_rows = 0;
  std::string timeline;
  std::map<int, std::string> names;
  std::map<std::pair<int, int>, int> attributes;
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> memory;
  std::map<std::string, std::map<unsigned, CUresult>> fail;
};

std::mutex mutex;
Script parse(const std::string& spec);

// The script, first taken from the environment on first use (a constructor function could run
// before this file's objects are initialised).
Script& state() {
  static Script script = [] {
    const char* spec = std::getenv("KYV_FAKE_CUDA");
    return parse(spec != nullptr ? spec : "");
  }();
  return script;
}
bool initialised = false;
std::map<std::string, unsigned> calls;
std::map<std::string, long> counts;
std::vector<std::string> release_log;  // what was released, in order
std::string log_text;
std::map<int, Context> primaries;  // one primary context a card
std::map<int, int> primary_refs;   // its retain count
std::set<Context*> own_contexts;   // from cuCtxCreate
struct Allocation {
  std::size_t bytes;
  int device;
};
std::map<std::uintptr_t, Allocation> allocations;
std::set<void*> host_allocations;
thread_local Context* current = nullptr;
std::map<std::string, std::string> thread_names;  // entry -> the thread that called it last

// The calling thread's name as the system keeps it.
std::string this_thread_name() {
#ifdef _WIN32
  using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto describe = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<Describe>(reinterpret_cast<void*>(
                                   GetProcAddress(kernel, "GetThreadDescription")));
  }();
  PWSTR wide = nullptr;
  if (describe == nullptr || FAILED(describe(GetCurrentThread(), &wide)) || wide == nullptr) {
    return "";
  }
  char narrow[256] = {};
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, sizeof narrow - 1, nullptr, nullptr);
  LocalFree(wide);
  return narrow;
#else
  char name[64] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 ? name : "";
#endif
}

Script parse(const std::string& spec) {
  Script s;
  std::stringstream items(spec);
  std::string item;
  while (std::getline(items, item, ';')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    if (key == "devices") {
      s.devices = std::stoi(value);
    } else if (key == "version") {
      s.version = std::stoi(value);
    } else if (key == "occupancy") {
      s.occupancy = std::stoi(value);
    } else if (key == "elapsed") {
      s.elapsed_ms = std::stof(value);
    } else if (key.rfind("elapsed.", 0) == 0) {
      s.elapsed_by_window[static_cast<std::uint32_t>(std::stoul(key.substr(8)))] = std::stof(value);
    } else if (key == "corrupt_build") {
      s.corrupt_build = std::stol(value);
    } else if (key == "keep_rows") {
      s.keep_rows = std::stoull(value);
    } else if (key == "timeline") {
      s.timeline = value;
    } else if (key.rfind("name.", 0) == 0) {
      s.names[std::stoi(key.substr(5))] = value;
    } else if (key.rfind("attr.", 0) == 0) {
      const auto dot = key.find('.', 5);
      s.attributes[{std::stoi(key.substr(5, dot - 5)), std::stoi(key.substr(dot + 1))}] =
          std::stoi(value);
    } else if (key.rfind("mem.", 0) == 0) {
      const auto colon = value.find(':');
      s.memory[std::stoi(key.substr(4))] = {std::stoull(value.substr(0, colon)),
                                            std::stoull(value.substr(colon + 1))};
    } else if (key == "fail") {
      std::stringstream parts(value);
      std::string entry, n, code;
      std::getline(parts, entry, ':');
      std::getline(parts, n, ':');
      std::getline(parts, code, ':');
      s.fail[entry][static_cast<unsigned>(std::stoul(n))] =
          code.empty() ? OUT_OF_MEMORY : std::stoi(code);
    }
  }
  return s;
}

// Counts the call of `entry` (and of `entry.device` when a card is named); its scripted failure.
CUresult called(const std::string& entry, int device = -1) {
  const auto fails = [](const std::string& key) -> CUresult {
    const unsigned n = ++calls[key];
    thread_names[key] = this_thread_name();
    const auto f = state().fail.find(key);
    if (f == state().fail.end()) {
      return SUCCESS;
    }
    if (const auto every = f->second.find(0); every != f->second.end()) {
      return every->second;
    }
    const auto nth = f->second.find(n);
    return nth == f->second.end() ? SUCCESS : nth->second;
  };
  const CUresult rc = fails(entry);
  if (device >= 0) {
    const CUresult per_device = fails(entry + "." + std::to_string(device));
    return rc != SUCCESS ? rc : per_device;
  }
  return rc;
}

int attribute(int device, int which) {
  if (const auto a = state().attributes.find({device, which}); a != state().attributes.end()) {
    return a->second;
  }
  switch (which) {
    case 75:
      return 8;
    case 76:
      return 6;
    case 16:
      return 82;
    case 39:
      return 1536;
    case 115:
      return 1;
    default:
      return 0;
  }
}

bool valid_device(int device) {
  return device >= 0 && device < state().devices;
}

// The card's memory as scripted: free and total bytes.
std::pair<std::uint64_t, std::uint64_t> memory_of(int device) {
  const auto m = state().memory.find(device);
  return m == state().memory.end()
             ? std::pair<std::uint64_t, std::uint64_t>{8ULL << 30, 12ULL << 30}
             : m->second;
}

// What is free on the card now: its scripted free memory less what its contexts hold, device
// memory and local-memory reservations.
std::uint64_t free_memory(int device) {
  std::uint64_t used = 0;
  for (const auto& [ptr, allocation] : allocations) {
    used += allocation.device == device ? allocation.bytes : 0;
  }
  for (const auto& [ordinal, primary] : primaries) {
    used += ordinal == device ? primary.local : 0;
  }
  for (const Context* own : own_contexts) {
    used += own->device == device ? own->local : 0;
  }
  const std::uint64_t scripted = memory_of(device).first;
  return scripted > used ? scripted - used : 0;
}

struct Known {
  CUresult code;
  const char* name;
  const char* text;
};
constexpr Known KNOWN[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

#define GUARD(entry)                     \
  std::lock_guard lock(mutex);           \
  if (const CUresult rc = called(entry)) \
    return rc;

#define GUARD_INIT(entry) \
  GUARD(entry)            \
  if (!initialised)       \
    return NOT_INITIALIZED;

// --- streams ------------------------------------------------------------------------------
// Each stream has a queue of operations and a thread carrying them out in order. The thread
// takes the lock between operations only, so callers queue more work while a kernel runs.
// Streams and their threads live as long as the process (the library is never unloaded), and
// queued work holds the state of the events it records, so a thread never outlives what it
// touches.

using Clock = std::chrono::steady_clock;
const Clock::time_point epoch = Clock::now();
std::condition_variable* const changed = new std::condition_variable;  // any progress

long long since_epoch(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch).count();
}

struct EventState {
  std::uint64_t recorded = 0;   // records queued
  std::uint64_t completed = 0;  // records the stream reached
  std::uint32_t window = 0;     // the launched window of its context when last recorded
};

struct Op {
  std::function<void()> run;  // carried out without the lock
  // A stream wait: the stream holds until `event` reached record `record`.
  std::shared_ptr<EventState> event;
  std::uint64_t record = 0;
  bool wait = false;
  // A launch, for the timeline.
  bool launch = false;
  std::string function;
  std::uint32_t count = 0;
  Clock::time_point queued{};
};

struct Queue {
  std::deque<Op> ops;  // the front one runs
  std::uint64_t queued = 0;
  std::uint64_t finished = 0;
};

std::map<void*, Queue*> queues;  // by stream handle; the default stream by its context
std::map<void*, std::shared_ptr<EventState>> events;  // by handle
std::FILE* timeline_file = nullptr;
std::string timeline_path;

void write_timeline(const Op& op, Clock::time_point start, Clock::time_point end, bool next) {
  if (state().timeline.empty()) {
    return;
  }
  if (timeline_file == nullptr || timeline_path != state().timeline) {
    if (timeline_file != nullptr) {
      std::fclose(timeline_file);
    }
    timeline_path = state().timeline;
    timeline_file = std::fopen(timeline_path.c_str(), "w");
    if (timeline_file == nullptr) {
      return;
    }
  }
  std::fprintf(timeline_file, "%s %u queued=%lld start=%lld end=%lld next=%d\n",
               op.function.c_str(), op.count, since_epoch(op.queued), since_epoch(start),
               since_epoch(end), next ? 1 : 0);
  std::fflush(timeline_file);
}

void serve(Queue* q) {
  std::unique_lock lock(mutex);
  for (;;) {
    changed->wait(lock, [q] {
      return !q->ops.empty() &&
             (!q->ops.front().wait || q->ops.front().event->completed >= q->ops.front().record);
    });
    Op& op = q->ops.front();  // stays put while others queue behind it
    const Clock::time_point start = Clock::now();
    if (op.run) {
      lock.unlock();
      op.run();
      lock.lock();
    }
    if (op.launch) {
      const bool next =
          std::any_of(q->ops.begin() + 1, q->ops.end(), [](const Op& o) { return o.launch; });
      write_timeline(op, start, Clock::now(), next);
    }
    q->ops.pop_front();
    ++q->finished;
    changed->notify_all();
  }
}

// The queue of `stream`, the null stream being the current context's default stream. Under
// the lock.
Queue& queue_of(void* stream) {
  void* key = stream != nullptr ? stream : static_cast<void*>(current);
  Queue*& q = queues[key];
  if (q == nullptr) {
#ifdef _WIN32
    // Pinned: a thread of this library runs until the process ends.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&serve), &self);
#endif
    q = new Queue;
#ifdef _WIN32
    // CreateThread, not a detached std::thread: the MinGW runtime can lose one made just as
    // another thread ends, and then the stream never runs.
    const HANDLE server = CreateThread(
        nullptr, 0,
        [](void* queue) -> DWORD {
          serve(static_cast<Queue*>(queue));
          return 0;
        },
        q, 0, nullptr);
    if (server == nullptr) {
      std::fputs("fake CUDA driver: no thread for a stream\n", stderr);
      std::abort();
    }
    CloseHandle(server);
#else
    std::thread(serve, q).detach();
#endif
  }
  return *q;
}

void submit(void* stream, Op op) {
  Queue& q = queue_of(stream);
  q.ops.push_back(std::move(op));
  ++q.queued;
  changed->notify_all();
}

void submit(void* stream, std::function<void()> run) {
  Op op;
  op.run = std::move(run);
  submit(stream, std::move(op));
}

// Waits (releasing the lock) until `q` has carried out everything queued so far.
void drain(std::unique_lock<std::mutex>& lock, Queue& q) {
  const std::uint64_t target = q.queued;
  changed->wait(lock, [&] { return q.finished >= target; });
}

void drain_all(std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<Queue*, std::uint64_t>> targets;
  for (const auto& [key, q] : queues) {
    targets.emplace_back(q, q->queued);
  }
  changed->wait(lock, [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [](const auto& t) { return t.first->finished >= t.second; });
  });
}

#define GUARD_WAIT(entry)                \
  std::unique_lock lock(mutex);          \
  if (const CUresult rc = called(entry)) \
    return rc;

}  // namespace

// --- the script ---------------------------------------------------------------------------

EXPORT void fake_cuda_configure(const char* spec) {
  std::lock_guard lock(mutex);
  state() = parse(spec);
  calls.clear();
  counts.clear();
  release_log.clear();
}

EXPORT long fake_cuda_count(const char* key) {
  std::lock_guard lock(mutex);
  return counts[key];
}

// The releases since the last configure, in order, separated by spaces: "sync" (a stream wait),
// "free:BYTES" (device memory), "host_free", "event_destroy", "module_unload", "release"
// (a primary context).
EXPORT const char* fake_cuda_release_log() {
  std::lock_guard lock(mutex);
  log_text.clear();
  for (const auto& entry : release_log) {
    log_text += (log_text.empty() ? "" : " ") + entry;
  }
  return log_text.c_str();
}

EXPORT unsigned fake_cuda_calls(const char* entry) {
  std::lock_guard lock(mutex);
  return calls[entry];
}

EXPORT const char* fake_cuda_thread(const char* entry) {
  std::lock_guard lock(mutex);
  static std::string name;
  name = thread_names[entry];
  return name.c_str();
}

// --- the driver ---------------------------------------------------------------------------

EXPORT CUresult cuInit(unsigned flags) {
  GUARD("cuInit")
  if (flags != 0) {
    return INVALID_VALUE;
  }
  initialised = true;
  return SUCCESS;
}

EXPORT CUresult cuDriverGetVersion(int* version) {
  GUARD("cuDriverGetVersion")
  *version = state().version;
  return SUCCESS;
}

EXPORT CUresult cuGetErrorName(CUresult code, const char** name) {
  GUARD("cuGetErrorName")
  for (const auto& k : KNOWN) {
    if (k.code == code) {
      *name = k.name;
      return SUCCESS;
    }
  }
  *name = nullptr;
  return INVALID_VALUE;
}

EXPORT CUresult cuGetErrorString(CUresult code, const char** text) {
  GUARD("cuGetErrorString")
  for (const auto& k : KNOWN) {
    if (k.code == code) {
      *text = k.text;
      return SUCCESS;
    }
  }
  *text = nullptr;
  return INVALID_VALUE;
}

EXPORT CUresult cuDeviceGetCount(int* count) {
  GUARD_INIT("cuDeviceGetCount")
  *count = state().devices;
  return SUCCESS;
}

EXPORT CUresult cuDeviceGet(int* device, int ordinal) {
  std::lock_guard lock(mutex);
  if (const CUresult rc = called("cuDeviceGet", ordinal)) {
    return rc;
  }
  if (!initialised) {
    return NOT_INITIALIZED;
  }
  if (!valid_device(ordinal)) {
    return INVALID_DEVICE;
  }
  *device = ordinal;
  return SUCCESS;
}

EXPORT CUresult cuDeviceGetName(char* name, int length, int device) {
  std::lock_guard lock(mutex);
  if (const CUresult rc = called("cuDeviceGetName", device)) {
    return rc;
  }
  if (!valid_device(device) || length <= 0) {
    return INVALID_VALUE;
  }
  const auto n = state().names.find(device);
  const std::string text = n == state().names.end() ? "Fake CUDA Card" : n->second;
  const std::size_t copied =
      std::min<std::size_t>(text.size(), static_cast<std::size_t>(length) - 1);
  std::memcpy(name, text.data(), copied);
  name[copied] = '\0';
  return SUCCESS;
}

EXPORT CUresult cuDeviceGetAttribute(int* value, int which, int device) {
  std::lock_guard lock(mutex);
  if (const CUresult rc = called("cuDeviceGetAttribute", device)) {
    return rc;
  }
  if (const CUresult rc =
          called("cuDeviceGetAttribute." + std::to_string(device) + "." + std::to_string(which))) {
    return rc;
  }
  if (!valid_device(device)) {
    return INVALID_DEVICE;
  }
  *value = attribute(device, which);
  return SUCCESS;
}

EXPORT CUresult cuDevicePrimaryCtxRetain(void** ctx, int device) {
  std::lock_guard lock(mutex);
  if (const CUresult rc = called("cuDevicePrimaryCtxRetain", device)) {
    return rc;
  }
  if (!valid_device(device)) {
    return INVALID_DEVICE;
  }
  Context& primary = primaries[device];
  primary.device = device;
  primary.primary = true;
  ++primary_refs[device];
  ++counts["retain"];
  *ctx = &primary;
  return SUCCESS;
}

EXPORT CUresult cuDevicePrimaryCtxRelease_v2(int device) {
  std::lock_guard lock(mutex);
  if (const CUresult rc = called("cuDevicePrimaryCtxRelease_v2", device)) {
    return rc;
  }
  if (primary_refs[device] <= 0) {
    return INVALID_CONTEXT;
  }
  if (--primary_refs[device] == 0) {
    primaries[device].local = 0;  // the context goes, and its local memory with it
  }
  ++counts["release"];
  release_log.push_back("release");
  return SUCCESS;
}

EXPORT CUresult cuCtxCreate_v3(void** ctx, void*, int, unsigned, int device) {
  GUARD_INIT("cuCtxCreate_v3")
  if (!valid_device(device)) {
    return INVALID_DEVICE;
  }
  auto* own = new Context{device, false};
  own_contexts.insert(own);
  ++counts["ctx_create"];
  current = own;
  *ctx = own;
  return SUCCESS;
}

EXPORT CUresult cuCtxDestroy_v2(void* ctx) {
  GUARD_WAIT("cuCtxDestroy_v2")
  auto* own = static_cast<Context*>(ctx);
  if (own_contexts.count(own) == 0) {
    return INVALID_CONTEXT;
  }
  if (const auto q = queues.find(own); q != queues.end()) {
    drain(lock, *q->second);
  }
  own_contexts.erase(own);
  if (current == own) {
    current = nullptr;
  }
  delete own;
  ++counts["ctx_destroy"];
  return SUCCESS;
}

EXPORT CUresult cuCtxGetCurrent(void** ctx) {
  GUARD("cuCtxGetCurrent")
  *ctx = current;
  return SUCCESS;
}

EXPORT CUresult cuCtxSetCurrent(void* ctx) {
  GUARD("cuCtxSetCurrent")
  current = static_cast<Context*>(ctx);
  return SUCCESS;
}

// A wait reports its scripted failure once the work is over, as a card's fault is reported
// after its stream stopped.
EXPORT CUresult cuStreamSynchronize(void* stream) {
  std::unique_lock lock(mutex);
  const CUresult rc = called("cuStreamSynchronize");
  if (current == nullptr) {
    return INVALID_CONTEXT;
  }
  drain(lock, queue_of(stream));
  if (rc != SUCCESS) {
    return rc;
  }
  release_log.push_back("sync");
  return SUCCESS;
}

EXPORT CUresult cuMemGetInfo_v2(std::size_t* free, std::size_t* total) {
  GUARD("cuMemGetInfo_v2")
  if (current == nullptr) {
    return INVALID_CONTEXT;
  }
  *free = free_memory(current->device);
  *total = memory_of(current->device).second;
  return SUCCESS;
}

namespace {
CUresult allocate(std::uint64_t* ptr, std::size_t bytes) {
  if (current == nullptr) {
    return INVALID_CONTEXT;
  }
  if (bytes > free_memory(current->device)) {
    return OUT_OF_MEMORY;
  }
  void* memory = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (memory == nullptr) {
    return OUT_OF_MEMORY;
  }
  allocations[reinterpret_cast<std::uintptr_t>(memory)] = {bytes, current->device};
  ++counts["alloc"];
  *ptr = reinterpret_cast<std::uintptr_t>(memory);
  return SUCCESS;
}

// Books the free at once; the memory itself goes by `free_memory`, at once or on a stream.
CUresult release(std::uint64_t ptr, const std::function<void(void*)>& free_memory) {
  const auto found = allocations.find(static_cast<std::uintptr_t>(ptr));
  if (found == allocations.end()) {
    return INVALID_VALUE;
  }
  release_log.push_back("free:" + std::to_string(found->second.bytes));
  allocations.erase(found);
  ++counts["free"];
  free_memory(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr)));
  return SUCCESS;
}

// Whether [ptr, ptr + bytes) lies inside one allocation.
bool inside(std::uint64_t ptr, std::size_t bytes) {
  auto it = allocations.upper_bound(static_cast<std::uintptr_t>(ptr));
  if (it == allocations.begin()) {
    return false;
  }
  --it;
  return ptr >= it->first && ptr + bytes <= it->first + it->second.bytes;
}
}  // namespace

EXPORT CUresult cuMemAlloc_v2(std::uint64_t* ptr, std::size_t bytes) {
  GUARD("cuMemAlloc_v2")
  return allocate(ptr, bytes);
}

EXPORT CUresult cuMemAllocAsync(std::uint64_t* ptr, std::size_t bytes, void*) {
  GUARD("cuMemAllocAsync")
  return allocate(ptr, bytes);
}

// Synchronous, as the driver's: the memory goes once every stream is idle.
EXPORT CUresult cuMemFree_v2(std::uint64_t ptr) {
  GUARD_WAIT("cuMemFree_v2")
  if (!inside(ptr, 0)) {
    return INVALID_VALUE;
  }
  drain_all(lock);
  return release(ptr, [](void* memory) { std::free(memory); });
}

EXPORT CUresult cuMemFreeAsync(std::uint64_t ptr, void* stream) {
  GUARD("cuMemFreeAsync")
  return release(ptr, [stream](void* memory) { submit(stream, [memory] { std::free(memory); }); });
}

EXPORT CUresult cuMemsetD8Async(std::uint64_t ptr, unsigned char value, std::size_t bytes,
                                void* stream) {
  GUARD("cuMemsetD8Async")
  if (!inside(ptr, bytes)) {
    return INVALID_VALUE;
  }
  auto* at = reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr));
  submit(stream, [at, value, bytes] { std::memset(at, value, bytes); });
  return SUCCESS;
}

// The source is read at the call, as the driver does for pageable memory.
EXPORT CUresult cuMemcpyHtoDAsync_v2(std::uint64_t dst, const void* src, std::size_t bytes,
                                     void* stream) {
  GUARD("cuMemcpyHtoDAsync_v2")
  if (!inside(dst, bytes)) {
    return INVALID_VALUE;
  }
  auto* at = reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst));
  auto copy = std::make_shared<std::vector<unsigned char>>(
      static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + bytes);
  submit(stream, [at, copy] { std::memcpy(at, copy->data(), copy->size()); });
  return SUCCESS;
}

EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, std::uint64_t src, std::size_t bytes,
                                     void* stream) {
  GUARD("cuMemcpyDtoHAsync_v2")
  if (!inside(src, bytes)) {
    return INVALID_VALUE;
  }
  const auto* from = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src));
  submit(stream, [dst, from, bytes] { std::memcpy(dst, from, bytes); });
  return SUCCESS;
}

EXPORT CUresult cuMemHostAlloc(void** ptr, std::size_t bytes, unsigned) {
  GUARD("cuMemHostAlloc")
  if (current == nullptr) {
    return INVALID_CONTEXT;
  }
  *ptr = std::calloc(bytes == 0 ? 1 : bytes, 1);
  host_allocations.insert(*ptr);
  ++counts["host_alloc"];
  return SUCCESS;
}

// Synchronous, as the driver's: once every stream is idle.
EXPORT CUresult cuMemFreeHost(void* ptr) {
  GUARD_WAIT("cuMemFreeHost")
  if (host_allocations.count(ptr) == 0) {
    return INVALID_VALUE;
  }
  drain_all(lock);
  host_allocations.erase(ptr);
  std::free(ptr);
  ++counts["host_free"];
  release_log.push_back("host_free");
  return SUCCESS;
}

EXPORT CUresult cuEventCreate(void** event, unsigned) {
  GUARD("cuEventCreate")
  if (current == nullptr) {
    return INVALID_CONTEXT;
  }
  auto made = std::make_shared<EventState>();
  *event = made.get();
  events[made.get()] = std::move(made);
  ++counts["event_create"];
  return SUCCESS;
}

EXPORT CUresult cuEventDestroy_v2(void* event) {
  GUARD("cuEventDestroy_v2")
  // Queued work holds the event's state until it is done.
  if (events.erase(event) == 0) {
    return INVALID_VALUE;
  }
  ++counts["event_destroy"];
  release_log.push_back("event_destroy");
  return SUCCESS;
}

EXPORT CUresult cuEventRecord(void* event, void* stream) {
  GUARD("cuEventRecord")
  const auto found = events.find(event);
  if (found == events.end()) {
    return INVALID_VALUE;
  }
  std::shared_ptr<EventState> e = found->second;
  e->window = current != nullptr ? current->launched : 0;
  const std::uint64_t record = ++e->recorded;
  // Marked under the lock: the stream thread runs this with the lock held again.
  Op op;
  op.run = [e, record] {
    std::lock_guard relock(mutex);
    e->completed = std::max(e->completed, record);
  };
  submit(stream, std::move(op));
  return SUCCESS;
}

// Whether the event's last record has been reached (an event never recorded has).
bool reached(const EventState& e) {
  return e.completed >= e.recorded;
}

EXPORT CUresult cuEventSynchronize(void* event) {
  std::unique_lock lock(mutex);
  const CUresult rc = called("cuEventSynchronize");
  const auto found = events.find(event);
  if (found == events.end()) {
    return INVALID_VALUE;
  }
  const std::shared_ptr<EventState> e = found->second;
  const std::uint64_t target = e->recorded;
  changed->wait(lock, [&] { return e->completed >= target; });
  return rc;
}

EXPORT CUresult cuEventQuery(void* event) {
  GUARD("cuEventQuery")
  const auto found = events.find(event);
  if (found == events.end()) {
    return INVALID_VALUE;
  }
  return reached(*found->second) ? SUCCESS : NOT_READY;
}

EXPORT CUresult cuStreamWaitEvent(void* stream, void* event, unsigned) {
  GUARD("cuStreamWaitEvent")
  const auto found = events.find(event);
  if (found == events.end()) {
    return INVALID_VALUE;
  }
  Op op;
  op.wait = true;
  op.event = found->second;
  op.record = found->second->recorded;
  submit(stream, std::move(op));
  return SUCCESS;
}

EXPORT CUresult cuEventElapsedTime(float* ms, void* start, void* end) {
  GUARD("cuEventElapsedTime")
  const auto from = events.find(start);
  const auto to = events.find(end);
  if (from == events.end() || to == events.end()) {
    return INVALID_VALUE;
  }
  if (!reached(*from->second) || !reached(*to->second)) {
    return NOT_READY;
  }
  const auto by_window = state().elapsed_by_window.find(to->second->window);
  *ms = by_window != state().elapsed_by_window.end() ? by_window->second : state().elapsed_ms;
  return SUCCESS;
}

// Modules: PTX text (its functions are its `.entry` names) or a machine-code image, an ELF
// file whose functions are the NUL-terminated names in it that entry points are named by.
namespace {
struct Module {
  std::set<std::string> functions;
  std::optional<std::uint32_t> window;  // a carried module's window code (0: the row builder)
  std::string stem;                     // a carried module's stem
  std::uint32_t sm = 0;                 // the architecture of its image, or the card's for PTX text
  bool from_ptx = false;
};
struct Function {
  Module* module;
  std::string name;
  std::uint32_t local = 0;  // bytes of local memory a thread
};
std::set<Module*> modules;
std::set<Function*> functions;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::set<std::string> ptx_entries(const char* text) {
  std::set<std::string> names;
  const std::string ptx(text);
  for (std::size_t at = ptx.find(".entry"); at != std::string::npos;
       at = ptx.find(".entry", at + 6)) {
    std::size_t begin = at + 6;
    while (begin < ptx.size() && (ptx[begin] == ' ' || ptx[begin] == '\t')) {
      ++begin;
    }
    std::size_t end = begin;
    while (end < ptx.size() && is_name_char(ptx[end])) {
      ++end;
    }
    if (end > begin) {
      names.insert(ptx.substr(begin, end - begin));
    }
  }
  return names;
}

// The ELF's size: the end of its section or program header table, whichever comes last (64-bit
// little-endian files only).
std::size_t elf_size(const unsigned char* elf) {
  std::uint64_t phoff = 0, shoff = 0;
  std::uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0;
  std::memcpy(&phoff, elf + 0x20, 8);
  std::memcpy(&shoff, elf + 0x28, 8);
  std::memcpy(&phentsize, elf + 0x36, 2);
  std::memcpy(&phnum, elf + 0x38, 2);
  std::memcpy(&shentsize, elf + 0x3A, 2);
  std::memcpy(&shnum, elf + 0x3C, 2);
  return std::max(shoff + std::size_t{shentsize} * shnum, phoff + std::size_t{phentsize} * phnum);
}

std::set<std::string> elf_names(const unsigned char* elf) {
  const std::size_t size = elf_size(elf);
  std::set<std::string> names;
  std::string token;
  for (std::size_t i = 0x40; i < size; ++i) {
    const char c = static_cast<char>(elf[i]);
    if (is_name_char(c)) {
      token += c;
      continue;
    }
    if (c == '\0' && token.size() > 1) {
      names.insert(token);
    }
    token.clear();
  }
  return names;
}
}  // namespace

namespace {
// A module the miner carries: its stem (kyvhash_w18, kyvhash_w21x4, kyvhash_s17, kyvhash_build)
// and window code (18, 22, 117; 0 for the row builder).
struct Carried {
  std::string stem;
  std::uint32_t window;
  std::uint32_t sm = 0;  // the image's architecture (machine code only)
};

// The stems of the machine-code table are those of PTX_TABLE and the row builder's.
Carried from_stem(std::string_view stem) {
  for (const backend::cuda::PtxModule& module : backend::cuda::PTX_TABLE) {
    if (module.stem == stem) {
      return {std::string(stem), static_cast<std::uint32_t>(module.code)};
    }
  }
  return {std::string(stem), 0};
}

std::string raw_inflate(std::span<const std::uint8_t> deflated) {
  z_stream z{};
  std::string out;
  if (inflateInit2(&z, -15) != Z_OK) {
    return out;
  }
  z.next_in = const_cast<Bytef*>(deflated.data());
  z.avail_in = static_cast<uInt>(deflated.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    out.resize(out.size() + (1U << 20));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
  }
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

// The carried module whose bytes these are, or none for any other image. Machine code is
// compared with each image inflated once, by size and hash, in table order.
std::optional<Carried> carried(const void* image, bool elf) {
  using namespace backend::cuda;
  if (!elf) {
    const std::string_view text(static_cast<const char*>(image));
    if (text == BUILD_PTX) {
      return from_stem(BUILD_STEM);
    }
    for (const PtxModule& module : PTX_TABLE) {
      if (text == module.text) {
        return Carried{std::string(module.stem), static_cast<std::uint32_t>(module.code)};
      }
    }
    return std::nullopt;
  }
  struct Print {
    std::size_t size;
    std::size_t hash;
  };
  static std::vector<Print> prints;  // of SASS_TABLE's first rows, under the driver's lock
  const std::string_view bytes(static_cast<const char*>(image),
                               elf_size(static_cast<const unsigned char*>(image)));
  const std::size_t hash = std::hash<std::string_view>{}(bytes);
  for (std::size_t i = 0; i < SASS_TABLE.size(); ++i) {
    if (i == prints.size()) {
      const std::string inflated = raw_inflate(SASS_TABLE[i].data);
      prints.push_back({inflated.size(), std::hash<std::string_view>{}(inflated)});
    }
    if (prints[i].size == bytes.size() && prints[i].hash == hash) {
      Carried known = from_stem(SASS_TABLE[i].name);
      known.sm = SASS_TABLE[i].sm;
      return known;
    }
  }
  return std::nullopt;
}
}  // namespace

namespace {
// The stack frame ptxas gave the entry point in the image of a carried module (the build's
// FRAME_TABLE); for PTX text, which a card compiles itself, that of the image of the highest
// architecture not above the card's, else of the lowest. 0 for a module it does not know or a
// build without machine code.
std::uint32_t frame_of(const Module& module, const std::string& entry) {
  const backend::cuda::LocalFrame* below = nullptr;
  const backend::cuda::LocalFrame* lowest = nullptr;
  for (const auto& row : backend::cuda::FRAME_TABLE) {
    if (row.stem != module.stem || row.entry != entry) {
      continue;
    }
    if (!module.from_ptx && row.sm == module.sm) {
      return row.bytes;
    }
    if (row.sm <= module.sm && (below == nullptr || row.sm > below->sm)) {
      below = &row;
    }
    if (lowest == nullptr || row.sm < lowest->sm) {
      lowest = &row;
    }
  }
  if (!module.from_ptx) {
    return 0;
  }
  const auto* chosen = below != nullptr ? below : lowest;
  return chosen != nullptr ? chosen->bytes : 0;
}
}  // namespace

EXPORT CUresult cuModuleLoadData(void** module, const void* image) {
  GUARD("cuModuleLoadData")
  if (current == nullptr) {
    return INVALID_CONTEXT;
  }
  const auto* bytes = static_cast<const unsigned char*>(image);
  const bool elf = std::memcmp(bytes,
                               "\x7f"
                               "ELF",
                               4) == 0;
  const std::string kind = elf ? "elf" : "ptx";
  if (const CUresult rc = called("cuModuleLoadData." + kind)) {
    return rc;
  }
  const std::optional<Carried> known = carried(image, elf);
  if (known) {
    if (const CUresult rc = called("cuModuleLoadData." + known->stem)) {
      return rc;
    }
  }
  auto names = elf ? elf_names(bytes) : ptx_entries(static_cast<const char*>(image));
  if (!elf && names.empty()) {
    return INVALID_PTX;
  }
  auto* loaded = new Module;
  loaded->functions = std::move(names);
  if (known) {
    loaded->window = known->window;
    loaded->stem = known->stem;
    loaded->from_ptx = !elf;
    loaded->sm = elf ? known->sm
                     : static_cast<std::uint32_t>(10 * attribute(current->device, 75) +
                                                  attribute(current->device, 76));
  }
  modules.insert(loaded);
  ++counts["module_load"];
  ++counts["module_load." + kind];
  *module = loaded;
  return SUCCESS;
}

EXPORT CUresult cuModuleUnload(void* module) {
  GUARD("cuModuleUnload")
  auto* loaded = static_cast<Module*>(module);
  if (modules.erase(loaded) == 0) {
    return INVALID_VALUE;
  }
  for (auto it = functions.begin(); it != functions.end();) {
    if ((*it)->module == loaded) {
      delete *it;
      it = functions.erase(it);
    } else {
      ++it;
    }
  }
  delete loaded;
  ++counts["module_unload"];
  release_log.push_back("module_unload");
  return SUCCESS;
}

EXPORT CUresult cuModuleGetFunction(void** function, void* module, const char* name) {
  GUARD("cuModuleGetFunction")
  auto* loaded = static_cast<Module*>(module);
  if (modules.count(loaded) == 0) {
    return INVALID_VALUE;
  }
  if (loaded->functions.count(name) == 0) {
    return NOT_FOUND;
  }
  auto* f = new Function{loaded, name, frame_of(*loaded, name)};
  functions.insert(f);
  *function = f;
  return SUCCESS;
}

// CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES (3) alone.
EXPORT CUresult cuFuncGetAttribute(int* value, int which, void* function) {
  GUARD("cuFuncGetAttribute")
  auto* f = static_cast<Function*>(function);
  if (functions.count(f) == 0 || which != 3) {
    return INVALID_VALUE;
  }
  *value = static_cast<int>(f->local);
  return SUCCESS;
}

// Launches run on their stream's thread and a few helpers: kyvhash_scan, kyvhash_batch and
// kyvhash_build_row through the host build of the kernel text at the module's window (the row
// builder's module and unrecognised ones at 16), each work item of the grid in dimension x, with
// the parameters given at the launch. Other functions, and modules of windows without a host
// build, are refused.
namespace {
using kyv::kernel_host::Item;

const kyv::kernel_host::Entries* host_build(std::optional<std::uint32_t> window) {
  static const kyv::kernel_host::Entries w16 = kyv::kernel_host::w16::entries();
  static const kyv::kernel_host::Entries w18 = kyv::kernel_host::w18::entries();
  static const kyv::kernel_host::Entries w19 = kyv::kernel_host::w19::entries();
  static const kyv::kernel_host::Entries w20 = kyv::kernel_host::w20::entries();
  if (!window || *window == 0 || *window == 16) {
    return &w16;
  }
  switch (*window) {
    case 18:
      return &w18;
    case 19:
      return &w19;
    case 20:
      return &w20;
    default:
      return nullptr;
  }
}

template <class T>
T arg(void** params, std::size_t i) {
  T value{};
  std::memcpy(&value, params[i], sizeof value);
  return value;
}
template <class T>
T* device(void** params, std::size_t i) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(arg<std::uint64_t>(params, i)));
}

// The rows kept under keep_rows, by build, base point and count; the launches' own threads read
// and fill them, without the driver's lock.
struct RowKey {
  const kyv::kernel_host::Entries* host;
  std::array<std::uint64_t, 8> base;
  std::uint32_t count;
  auto operator<=>(const RowKey&) const = default;
};
std::mutex rows_mutex;
std::map<RowKey, std::vector<std::uint64_t>> kept_rows;
std::uint64_t kept_bytes = 0;

// Copies the kept row of `key` to `row`; false when none is kept.
bool copy_kept_row(const RowKey& key, std::uint64_t* row) {
  const std::lock_guard lock(rows_mutex);
  const auto kept = kept_rows.find(key);
  if (kept == kept_rows.end()) {
    return false;
  }
  std::copy(kept->second.begin(), kept->second.end(), row);
  return true;
}

// Keeps the row of `key` just built at `row` while the kept rows stay within `limit` bytes.
void keep_row(const RowKey& key, const std::uint64_t* row, std::uint64_t limit) {
  const std::uint64_t bytes = std::uint64_t{key.count} * 8 * sizeof(std::uint64_t);
  const std::lock_guard lock(rows_mutex);
  if (kept_bytes + bytes > limit || kept_rows.count(key) != 0) {
    return;
  }
  kept_rows.emplace(key, std::vector<std::uint64_t>(row, row + std::size_t{key.count} * 8));
  kept_bytes += bytes;
}

void run_items(std::uint32_t size, const std::function<void(Item)>& item) {
  const std::uint32_t helpers = std::min<std::uint32_t>(size, 4);
  std::vector<std::thread> pool;
  for (std::uint32_t t = 0; t < helpers; ++t) {
    pool.emplace_back([&, t] {
      for (std::uint32_t id = t; id < size; id += helpers) {
        item(Item{id, size});
      }
    });
  }
  for (auto& thread : pool) {
    thread.join();
  }
}
}  // namespace

EXPORT CUresult cuLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                               unsigned by, unsigned bz, unsigned, void* stream, void** params,
                               void**) {
  GUARD("cuLaunchKernel")
  auto* f = static_cast<Function*>(function);
  if (functions.count(f) == 0 || params == nullptr) {
    return INVALID_VALUE;
  }
  const std::uint64_t size = std::uint64_t{gx} * bx;
  if (gx == 0 || bx == 0 || gy != 1 || gz != 1 || by != 1 || bz != 1 || size > 0xFFFFFFFFu) {
    return INVALID_VALUE;
  }
  if (f->name != "kyvhash_build_row" && f->name != "kyvhash_batch" && f->name != "kyvhash_scan") {
    return NOT_SUPPORTED;
  }
  const kyv::kernel_host::Entries* host = host_build(f->module->window);
  if (host == nullptr) {
    return NOT_SUPPORTED;
  }
  // A card reserves the function's frame for every thread it can hold, at the first launch that
  // needs more than its context holds, and keeps it.
  if (current != nullptr) {
    const std::uint64_t need = std::uint64_t{f->local} *
                               static_cast<std::uint64_t>(attribute(current->device, 39)) *
                               static_cast<std::uint64_t>(attribute(current->device, 16));
    if (need > current->local) {
      if (need - current->local > free_memory(current->device)) {
        return OUT_OF_MEMORY;
      }
      current->local = need;
    }
  }
  ++counts["launch." + f->name];
  counts["grid." + f->name] = gx;
  counts["block." + f->name] = bx;
  if (current != nullptr && f->module->window.value_or(0) != 0) {
    current->launched = *f->module->window;
  }
  const auto items = static_cast<std::uint32_t>(size);
  Op op;
  op.launch = true;
  op.function = f->name;
  op.queued = Clock::now();
  if (f->name == "kyvhash_build_row") {
    auto* row = device<std::uint64_t>(params, 0);
    const auto* base = device<const std::uint64_t>(params, 1);
    const auto count = arg<std::uint32_t>(params, 2);
    const bool corrupt = counts["launch.kyvhash_build_row"] == state().corrupt_build;
    const std::uint64_t keep = state().keep_rows;
    op.count = count;
    op.run = [=] {
      // The base point as the stream reaches the launch: its upload is queued before it.
      RowKey key{host, {}, count};
      std::copy(base, base + 8, key.base.begin());
      if (keep == 0 || !copy_kept_row(key, row)) {
        run_items(items, [&](Item i) { host->build_row(i, row, base, count); });
        if (keep != 0) {
          keep_row(key, row, keep);
        }
      }
      if (corrupt) {
        row[5] ^= 1;  // one word of the row's first point
      }
    };
  } else if (f->name == "kyvhash_batch") {
    const auto* tables = device<const std::uint64_t>(params, 0);
    const auto* in = device<const std::uint8_t>(params, 1);
    const auto count = arg<std::uint32_t>(params, 2);
    auto* out = device<std::uint8_t>(params, 3);
    op.count = count;
    op.run = [=] { run_items(items, [&](Item i) { host->batch(i, tables, in, count, out); }); };
  } else {
    const auto* tables = device<const std::uint64_t>(params, 0);
    const auto* header = device<const std::uint8_t>(params, 1);
    const auto start = arg<std::uint32_t>(params, 2);
    const auto count = arg<std::uint32_t>(params, 3);
    const auto* target = device<const std::uint64_t>(params, 4);
    auto* hits = device<std::uint32_t>(params, 5);
    const auto max_hits = arg<std::uint32_t>(params, 6);
    op.count = count;
    op.run = [=] {
      run_items(items, [&](Item i) {
        host->scan(i, tables, header, start, count, target, hits, max_hits);
      });
    };
  }
  submit(stream, std::move(op));
  return SUCCESS;
}

EXPORT CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, void* function, int,
                                                            std::size_t) {
  GUARD("cuOccupancyMaxActiveBlocksPerMultiprocessor")
  if (functions.count(static_cast<Function*>(function)) == 0) {
    return INVALID_VALUE;
  }
  *blocks = state().occupancy;
  return SUCCESS;
}
