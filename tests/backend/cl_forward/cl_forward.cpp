// A forwarding OpenCL runtime, installed under the runtime's own file name (libOpenCL.so.1) in
// a folder of its own: every entry point goes on to the system's real ICD loader (ocl-icd, which
// reaches PoCL on this machine), except that CPU devices are reported as GPUs, since the miner
// only looks for GPU devices. Knobs let a test make the runtime misbehave and see what the miner
// created and released.
//
// Knobs: a spec of ';'-separated items, read from the environment variable KYV_CL_FORWARD when
// the library loads and replaceable at run time with cl_forward_configure(spec), which also
// starts the call counts afresh:
//   no_profiling              queues asked for CL_QUEUE_PROFILING_ENABLE fail with
//                             CL_INVALID_QUEUE_PROPERTIES (-35)
//   work_group=NAME:SIZE      the kernel NAME reports CL_KERNEL_WORK_GROUP_SIZE SIZE, and a
//                             launch of it with a larger local size fails with
//                             CL_INVALID_WORK_GROUP_SIZE (-54)
//   fail=ENTRY:N[:CODE]       the Nth call (from 1) of ENTRY fails with CODE (default
//                             CL_OUT_OF_RESOURCES, -5) without reaching the real runtime; may
//                             be given several times
//   log=PATH                  also append every log line to PATH
// The log (cl_forward_log) has one line per object made or released and per clFinish, in call
// order: "create context|queue|buffer|program|kernel|event <id>[ <size>]", "release <kind> <id>",
// "finish <id>", ids being the handles in hex. cl_forward_reset() empties the log and the call
// counts; cl_forward_calls(entry) gives one entry's count.
//
// Entry points the miner does not call go straight through a jump to the real loader's.
//
// A test that also opens this library by path (to reach cl_forward_*) must let the miner's
// table load it by name first: once the real loader is in, a search by name would match that
// loader's soname (libOpenCL.so.1) and never reach this file.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// C linkage keeps the plain OpenCL names the miner looks up, and default visibility exports them
// even when the library is built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using cl_int = std::int32_t;
using cl_uint = std::uint32_t;
using cl_ulong = std::uint64_t;
using Handle = void*;

// No OpenCL header is included, so these values and the function types written out below must
// match the OpenCL ABI by hand.
constexpr cl_int SUCCESS = 0;
constexpr cl_int OUT_OF_RESOURCES = -5;
constexpr cl_int INVALID_QUEUE_PROPERTIES = -35;
constexpr cl_int INVALID_WORK_GROUP_SIZE = -54;
constexpr cl_int INVALID_OPERATION = -59;
// Device types are bits in a mask, so a request or an answer can carry several at once.
constexpr cl_ulong TYPE_CPU = 2;
constexpr cl_ulong TYPE_GPU = 4;
constexpr cl_ulong TYPE_ALL = 0xFFFFFFFF;
constexpr cl_uint DEVICE_TYPE = 0x1000;
constexpr cl_ulong PROFILING = 2;
// The key in a queue's property list whose value is the mask that holds the PROFILING bit.
constexpr cl_ulong QUEUE_PROPERTIES = 0x1093;
constexpr cl_uint KERNEL_WORK_GROUP_SIZE = 0x11B0;
constexpr cl_uint KERNEL_FUNCTION_NAME = 0x1190;

// An absolute path keeps dlopen from searching by name, which could lead back to this library, as
// it carries the same file name.
const char* const REAL_LOADER = "/usr/lib/x86_64-linux-gnu/libOpenCL.so.1";

// The defaults turn every knob off; an empty work_group_kernel means that no kernel is limited.
struct Knobs {
  bool no_profiling = false;
  std::string work_group_kernel;
  std::size_t work_group_size = 0;
  // "fail=clFinish:3" is stored as fail["clFinish"][3] = -5, and further items for the same entry
  // add more call numbers.
  std::map<std::string, std::map<unsigned, cl_int>> fail;  // entry -> call number -> code
  std::string log_path;
};

// Guards the knobs, the call counts and the log. It is not recursive: code that holds it must not
// call called(), note(), created() or limited(), which lock it themselves.
std::mutex mutex;
Knobs parse(const std::string& spec);

// The knobs, first taken from the environment on first use (a constructor function could run
// before this file's objects are initialised).
Knobs& settings() {
  // The environment is read once, on the first call. The reference is writable, so
  // cl_forward_configure can replace the knobs later; callers hold the mutex.
  static Knobs knobs = [] {
    const char* spec = std::getenv("KYV_CL_FORWARD");
    return parse(spec != nullptr ? spec : "");
  }();
  return knobs;
}
// Counts only entries that go through called(). Names from the PASS_THROUGH list jump past it, so
// their count stays 0.
std::map<std::string, unsigned> calls;
std::string log_text;
// Set without the mutex: the load-time constructor fills it before a caller can reach an entry. A
// constant initialiser means that no later start-up code sets it back to null.
void* real = nullptr;

// Without the real loader nothing can be forwarded, so a failed load aborts the process with a
// message. RTLD_LOCAL keeps the loader's symbols, which have the same names as the ones here, out
// of the global scope. A name the loader lacks gives null, which RESOLVE handles for the jump
// entries.
void* real_entry(const char* name) {
  if (real == nullptr) {
    real = ::dlopen(REAL_LOADER, RTLD_NOW | RTLD_LOCAL);
    if (real == nullptr) {
      std::fprintf(stderr, "cl_forward: cannot load %s: %s\n", REAL_LOADER, ::dlerror());
      std::abort();
    }
  }
  return ::dlsym(real, name);
}

template <class Fn>
Fn entry(const char* name) {
  // The cast is unchecked, so Fn has to spell out the exact signature of the named entry.
  return reinterpret_cast<Fn>(real_entry(name));
}

// Unknown keys are skipped, a later work_group item replaces an earlier one, and fail items add
// up. A number that cannot be read makes std::stoul or std::stoi throw.
Knobs parse(const std::string& spec) {
  Knobs k;
  std::stringstream items(spec);
  std::string item;
  while (std::getline(items, item, ';')) {
    const auto eq = item.find('=');
    // Without a '=' eq is npos and the whole item becomes the key, as for no_profiling.
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "no_profiling") {
      k.no_profiling = true;
    } else if (key == "work_group") {
      const auto colon = value.find(':');
      k.work_group_kernel = value.substr(0, colon);
      k.work_group_size = std::stoul(value.substr(colon + 1));
    } else if (key == "fail") {
      std::stringstream parts(value);
      std::string name, n, code;
      std::getline(parts, name, ':');
      std::getline(parts, n, ':');
      std::getline(parts, code, ':');
      // "clCreateBuffer:2" leaves code empty and gets -5, while "clCreateBuffer:2:-4" stores -4.
      k.fail[name][static_cast<unsigned>(std::stoul(n))] =
          code.empty() ? OUT_OF_RESOURCES : std::stoi(code);
    } else if (key == "log") {
      k.log_path = value;
    }
  }
  return k;
}

// Counts the call; its scripted failure code, or SUCCESS.
cl_int called(const char* name) {
  std::lock_guard lock(mutex);
  // The count goes up before the lookup, so call numbers start at 1. With "fail=clCreateBuffer:2"
  // the first call goes through, the second fails and the third goes through again.
  const unsigned n = ++calls[name];
  const auto f = settings().fail.find(name);
  if (f == settings().fail.end()) {
    return SUCCESS;
  }
  const auto code = f->second.find(n);
  return code == f->second.end() ? SUCCESS : code->second;
}

void note(const std::string& line) {
  // One lock covers both the text and the file, so concurrent calls appear in the same order in
  // each.
  std::lock_guard lock(mutex);
  log_text += line + "\n";
  if (!settings().log_path.empty()) {
    // Opening and closing the file for each line gets the line out of the process's buffers at
    // once, so it survives a later crash of the miner. If the file cannot be opened, the log in
    // memory still has the line.
    if (FILE* f = std::fopen(settings().log_path.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

std::string id(const void* handle) {
  // The id is the handle's address. The runtime may use an address again after a release, so
  // creates and releases have to be paired in log order, not by id alone.
  char text[32];
  std::snprintf(text, sizeof text, "%p", handle);
  return text;
}

// "what kind id[ size]".
std::string line_of(const char* what, const char* kind, const void* handle, std::size_t size = 0) {
  // A buffer of 1024 bytes gives "create buffer 0x5580 1024"; a null kind drops that word, as in
  // "finish 0x5580", and a size of 0 is left out.
  std::ostringstream line;
  line << what << ' ';
  if (kind != nullptr) {
    line << kind << ' ';
  }
  line << id(handle);
  if (size != 0) {
    line << ' ' << size;
  }
  return line.str();
}

void created(const char* kind, const void* handle, std::size_t size = 0) {
  // A null handle means the real call failed, so there is no object whose release a test could
  // expect.
  if (handle != nullptr) {
    note(line_of("create", kind, handle, size));
  }
}

// Fails the way OpenCL's create calls do, with a null handle and the code in *rc, which the caller
// may leave null.
Handle refused(cl_int code, cl_int* rc) {
  if (rc != nullptr) {
    *rc = code;
  }
  return nullptr;
}

std::string kernel_name(Handle kernel) {
  using Fn = cl_int (*)(Handle, cl_uint, std::size_t, void*, std::size_t*);
  char name[256] = {};
  // Asks the real loader directly, so the query neither changes the call counts nor meets a
  // scripted failure. The buffer is zeroed and one byte is held back, so the name stays
  // terminated.
  if (entry<Fn>("clGetKernelInfo")(kernel, KERNEL_FUNCTION_NAME, sizeof name - 1, name, nullptr) !=
      SUCCESS) {
    return {};
  }
  return name;
}

bool limited(Handle kernel) {
  std::string wanted;
  {
    // The name is copied and the lock dropped before the runtime is asked about the kernel. With
    // the knob off that query is skipped altogether.
    std::lock_guard lock(mutex);
    wanted = settings().work_group_kernel;
  }
  return !wanted.empty() && kernel_name(kernel) == wanted;
}

}  // namespace

// --- the test's handles -------------------------------------------------------------------

EXPORT void cl_forward_configure(const char* spec) {
  // The spec is parsed before the lock is taken, so one that throws leaves the old knobs and
  // counts in place. The log is not emptied here; cl_forward_reset does that.
  Knobs parsed = parse(spec);
  std::lock_guard lock(mutex);
  settings() = std::move(parsed);
  calls.clear();
}

// The knobs stay in force while the counts restart, so a failure scripted for call 1 strikes again
// after a reset.
EXPORT void cl_forward_reset() {
  std::lock_guard lock(mutex);
  log_text.clear();
  calls.clear();
}

// How often ENTRY was called since the last reset (failed calls included).
EXPORT unsigned cl_forward_calls(const char* entry) {
  std::lock_guard lock(mutex);
  const auto found = calls.find(entry);
  return found == calls.end() ? 0 : found->second;
}

// Copies the log into `buffer` (NUL-terminated, cut at `capacity`); its full length.
EXPORT std::size_t cl_forward_log(char* buffer, std::size_t capacity) {
  std::lock_guard lock(mutex);
  if (buffer != nullptr && capacity > 0) {
    // One byte is kept for the terminator: a log of 10 characters with capacity 8 copies 7 and
    // returns 10. A call with a null buffer therefore tells how much to allocate, namely the
    // result plus one.
    const std::size_t n = std::min(capacity - 1, log_text.size());
    std::memcpy(buffer, log_text.data(), n);
    buffer[n] = '\0';
  }
  return log_text.size();
}

// --- enumeration: CPUs count as GPUs ------------------------------------------------------

EXPORT cl_int clGetPlatformIDs(cl_uint n, Handle* out, cl_uint* count) {
  // The counted entries share this opening: any non-zero code from called() goes back to the
  // caller before the real runtime is touched.
  if (const cl_int rc = called("clGetPlatformIDs")) {
    return rc;
  }
  return entry<cl_int (*)(cl_uint, Handle*, cl_uint*)>("clGetPlatformIDs")(n, out, count);
}

EXPORT cl_int clGetDeviceIDs(Handle platform, cl_ulong type, cl_uint n, Handle* out,
                             cl_uint* count) {
  if (const cl_int rc = called("clGetDeviceIDs")) {
    return rc;
  }
  // A request for GPUs (4) becomes GPUs or CPUs (6), so CPU devices are found too. A request
  // without the GPU bit is passed on unchanged.
  const cl_ulong asked = (type & TYPE_GPU) != 0 ? (type | TYPE_CPU) : type;
  return entry<cl_int (*)(Handle, cl_ulong, cl_uint, Handle*, cl_uint*)>("clGetDeviceIDs")(
      platform, asked == TYPE_ALL ? TYPE_ALL : asked, n, out, count);
}

EXPORT cl_int clGetDeviceInfo(Handle device, cl_uint param, std::size_t size, void* value,
                              std::size_t* size_ret) {
  if (const cl_int rc = called("clGetDeviceInfo")) {
    return rc;
  }
  const cl_int rc = entry<cl_int (*)(Handle, cl_uint, std::size_t, void*, std::size_t*)>(
      "clGetDeviceInfo")(device, param, size, value, size_ret);
  // Only a successful answer that fills a whole cl_ulong is rewritten; a size query with a null
  // value is left alone.
  if (rc == SUCCESS && param == DEVICE_TYPE && value != nullptr && size >= sizeof(cl_ulong)) {
    cl_ulong type = 0;
    std::memcpy(&type, value, sizeof type);
    if ((type & TYPE_CPU) != 0) {
      // Swaps the CPU bit for the GPU bit and keeps the others: 2 becomes 4, and 3 becomes 5. The
      // bytes are copied because value is untyped and need not be aligned for a cl_ulong.
      type = (type & ~TYPE_CPU) | TYPE_GPU;
      std::memcpy(value, &type, sizeof type);
    }
  }
  return rc;
}

// --- objects made and released ------------------------------------------------------------

EXPORT Handle clCreateContext(const void* props, cl_uint n, const Handle* devices, void* notify,
                              void* user, cl_int* rc) {
  if (const cl_int code = called("clCreateContext")) {
    return refused(code, rc);
  }
  Handle h = entry<Handle (*)(const void*, cl_uint, const Handle*, void*, void*, cl_int*)>(
      "clCreateContext")(props, n, devices, notify, user, rc);
  created("context", h);
  return h;
}

EXPORT Handle clCreateCommandQueue(Handle context, Handle device, cl_ulong props, cl_int* rc) {
  if (const cl_int code = called("clCreateCommandQueue")) {
    return refused(code, rc);
  }
  {
    // The inner block ends the lock before the queue is made. created() locks the same mutex
    // through note(), so holding it any longer would deadlock.
    std::lock_guard lock(mutex);
    if (settings().no_profiling && (props & PROFILING) != 0) {
      return refused(INVALID_QUEUE_PROPERTIES, rc);
    }
  }
  Handle h = entry<Handle (*)(Handle, Handle, cl_ulong, cl_int*)>("clCreateCommandQueue")(
      context, device, props, rc);
  created("queue", h);
  return h;
}

EXPORT Handle clCreateCommandQueueWithProperties(Handle context, Handle device,
                                                 const cl_ulong* props, cl_int* rc) {
  if (const cl_int code = called("clCreateCommandQueueWithProperties")) {
    return refused(code, rc);
  }
  // The list holds key and value pairs and ends with a 0 key, hence the step of 2; a null list
  // means no properties. The lock lasts for one round only and is free again when created() is
  // called.
  for (const cl_ulong* p = props; p != nullptr && p[0] != 0; p += 2) {
    std::lock_guard lock(mutex);
    if (p[0] == QUEUE_PROPERTIES && settings().no_profiling && (p[1] & PROFILING) != 0) {
      return refused(INVALID_QUEUE_PROPERTIES, rc);
    }
  }
  Handle h = entry<Handle (*)(Handle, Handle, const cl_ulong*, cl_int*)>(
      "clCreateCommandQueueWithProperties")(context, device, props, rc);
  created("queue", h);
  return h;
}

EXPORT Handle clCreateBuffer(Handle context, cl_ulong flags, std::size_t size, void* host,
                             cl_int* rc) {
  if (const cl_int code = called("clCreateBuffer")) {
    return refused(code, rc);
  }
  Handle h = entry<Handle (*)(Handle, cl_ulong, std::size_t, void*, cl_int*)>("clCreateBuffer")(
      context, flags, size, host, rc);
  // Buffers are the one kind logged with a size, so a test can check what was allocated.
  created("buffer", h, size);
  return h;
}

EXPORT Handle clCreateProgramWithSource(Handle context, cl_uint n, const char** texts,
                                        const std::size_t* lengths, cl_int* rc) {
  if (const cl_int code = called("clCreateProgramWithSource")) {
    return refused(code, rc);
  }
  Handle h = entry<Handle (*)(Handle, cl_uint, const char**, const std::size_t*, cl_int*)>(
      "clCreateProgramWithSource")(context, n, texts, lengths, rc);
  created("program", h);
  return h;
}

EXPORT cl_int clBuildProgram(Handle program, cl_uint n, const Handle* devices, const char* options,
                             void* notify, void* user) {
  if (const cl_int rc = called("clBuildProgram")) {
    return rc;
  }
  return entry<cl_int (*)(Handle, cl_uint, const Handle*, const char*, void*, void*)>(
      "clBuildProgram")(program, n, devices, options, notify, user);
}

EXPORT cl_int clGetProgramBuildInfo(Handle program, Handle device, cl_uint param, std::size_t size,
                                    void* value, std::size_t* size_ret) {
  if (const cl_int rc = called("clGetProgramBuildInfo")) {
    return rc;
  }
  return entry<cl_int (*)(Handle, Handle, cl_uint, std::size_t, void*, std::size_t*)>(
      "clGetProgramBuildInfo")(program, device, param, size, value, size_ret);
}

EXPORT Handle clCreateKernel(Handle program, const char* name, cl_int* rc) {
  if (const cl_int code = called("clCreateKernel")) {
    return refused(code, rc);
  }
  Handle h = entry<Handle (*)(Handle, const char*, cl_int*)>("clCreateKernel")(program, name, rc);
  created("kernel", h);
  return h;
}

EXPORT cl_int clGetKernelWorkGroupInfo(Handle kernel, Handle device, cl_uint param,
                                       std::size_t size, void* value, std::size_t* size_ret) {
  if (const cl_int rc = called("clGetKernelWorkGroupInfo")) {
    return rc;
  }
  // The parameter is compared first, so the kernel's name is looked up only for this query.
  // limited() has to come before the lock below, as it takes the mutex itself. A size query with a
  // null value goes to the real runtime.
  if (param == KERNEL_WORK_GROUP_SIZE && limited(kernel) && value != nullptr &&
      size >= sizeof(std::size_t)) {
    std::lock_guard lock(mutex);
    std::memcpy(value, &settings().work_group_size, sizeof(std::size_t));
    if (size_ret != nullptr) {
      *size_ret = sizeof(std::size_t);
    }
    return SUCCESS;
  }
  return entry<cl_int (*)(Handle, Handle, cl_uint, std::size_t, void*, std::size_t*)>(
      "clGetKernelWorkGroupInfo")(kernel, device, param, size, value, size_ret);
}

EXPORT cl_int clSetKernelArg(Handle kernel, cl_uint index, std::size_t size, const void* value) {
  if (const cl_int rc = called("clSetKernelArg")) {
    return rc;
  }
  return entry<cl_int (*)(Handle, cl_uint, std::size_t, const void*)>("clSetKernelArg")(
      kernel, index, size, value);
}

EXPORT cl_int clEnqueueWriteBuffer(Handle queue, Handle buffer, cl_uint blocking,
                                   std::size_t offset, std::size_t size, const void* source,
                                   cl_uint waits, const Handle* wait_list, Handle* event) {
  if (const cl_int rc = called("clEnqueueWriteBuffer")) {
    return rc;
  }
  const cl_int rc = entry<cl_int (*)(Handle, Handle, cl_uint, std::size_t, std::size_t, const void*,
                                     cl_uint, const Handle*, Handle*)>("clEnqueueWriteBuffer")(
      queue, buffer, blocking, offset, size, source, waits, wait_list, event);
  // An event exists only if the caller passed a place for it and the call succeeded; otherwise
  // *event must not be read. Logging it here lets a test match it with its clReleaseEvent line.
  if (rc == SUCCESS && event != nullptr) {
    created("event", *event);
  }
  return rc;
}

EXPORT cl_int clEnqueueReadBuffer(Handle queue, Handle buffer, cl_uint blocking, std::size_t offset,
                                  std::size_t size, void* target, cl_uint waits,
                                  const Handle* wait_list, Handle* event) {
  if (const cl_int rc = called("clEnqueueReadBuffer")) {
    return rc;
  }
  const cl_int rc = entry<cl_int (*)(Handle, Handle, cl_uint, std::size_t, std::size_t, void*,
                                     cl_uint, const Handle*, Handle*)>("clEnqueueReadBuffer")(
      queue, buffer, blocking, offset, size, target, waits, wait_list, event);
  if (rc == SUCCESS && event != nullptr) {
    created("event", *event);
  }
  return rc;
}

EXPORT cl_int clEnqueueNDRangeKernel(Handle queue, Handle kernel, cl_uint dims,
                                     const std::size_t* offset, const std::size_t* global,
                                     const std::size_t* local, cl_uint waits,
                                     const Handle* wait_list, Handle* event) {
  if (const cl_int rc = called("clEnqueueNDRangeKernel")) {
    return rc;
  }
  // A null local size leaves the choice to the runtime, so there is nothing to compare with the
  // limit.
  if (local != nullptr && limited(kernel)) {
    std::lock_guard lock(mutex);
    // With SIZE 64, a first local size of 64 goes through and 128 is refused. The refused launch
    // has been counted, but it reaches no device and yields no event.
    if (*local > settings().work_group_size) {
      return INVALID_WORK_GROUP_SIZE;
    }
  }
  const cl_int rc =
      entry<cl_int (*)(Handle, Handle, cl_uint, const std::size_t*, const std::size_t*,
                       const std::size_t*, cl_uint, const Handle*, Handle*)>(
          "clEnqueueNDRangeKernel")(queue, kernel, dims, offset, global, local, waits, wait_list,
                                    event);
  if (rc == SUCCESS && event != nullptr) {
    created("event", *event);
  }
  return rc;
}

EXPORT cl_int clFinish(Handle queue) {
  if (const cl_int rc = called("clFinish")) {
    return rc;
  }
  // Noted before the real call, which may block for long, so the line marks when the wait began;
  // it is there even if the real clFinish then fails.
  note(line_of("finish", nullptr, queue));
  return entry<cl_int (*)(Handle)>("clFinish")(queue);
}

EXPORT cl_int clFlush(Handle queue) {
  if (const cl_int rc = called("clFlush")) {
    return rc;
  }
  return entry<cl_int (*)(Handle)>("clFlush")(queue);
}

EXPORT cl_int clWaitForEvents(cl_uint n, const Handle* events) {
  if (const cl_int rc = called("clWaitForEvents")) {
    return rc;
  }
  return entry<cl_int (*)(cl_uint, const Handle*)>("clWaitForEvents")(n, events);
}

EXPORT cl_int clGetEventProfilingInfo(Handle event, cl_uint param, std::size_t size, void* value,
                                      std::size_t* size_ret) {
  if (const cl_int rc = called("clGetEventProfilingInfo")) {
    return rc;
  }
  return entry<cl_int (*)(Handle, cl_uint, std::size_t, void*, std::size_t*)>(
      "clGetEventProfilingInfo")(event, param, size, value, size_ret);
}

// Makes a release entry that logs before it forwards: afterwards the address could be given to a
// new object on another thread, whose create line might then come first. A scripted failure
// returns earlier, so it leaves no line and the object stays alive. Each release call gives a
// line, including one that only drops a retained reference.
#define FORWARD_RELEASE(entry_name, kind)                  \
  EXPORT cl_int entry_name(Handle handle) {                \
    if (const cl_int rc = called(#entry_name)) {           \
      return rc;                                           \
    }                                                      \
    note(line_of("release", kind, handle));                \
    return entry<cl_int (*)(Handle)>(#entry_name)(handle); \
  }
// The kind must be the word that created() logs for the same objects, or creates and releases no
// longer pair up. Memory objects are therefore all released as "buffer".
FORWARD_RELEASE(clReleaseEvent, "event")
FORWARD_RELEASE(clReleaseMemObject, "buffer")
FORWARD_RELEASE(clReleaseKernel, "kernel")
FORWARD_RELEASE(clReleaseProgram, "program")
FORWARD_RELEASE(clReleaseCommandQueue, "queue")
FORWARD_RELEASE(clReleaseContext, "context")

// --- everything else: a jump to the real entry --------------------------------------------

// clang-format off
#define PASS_THROUGH(X) \
  X(clCloneKernel) \
  X(clCompileProgram) \
  X(clCreateBufferWithProperties) \
  X(clCreateContextFromType) \
  X(clCreateImage) \
  X(clCreateImage2D) \
  X(clCreateImage3D) \
  X(clCreateImageWithProperties) \
  X(clCreateKernelsInProgram) \
  X(clCreatePipe) \
  X(clCreateProgramWithBinary) \
  X(clCreateProgramWithBuiltInKernels) \
  X(clCreateProgramWithIL) \
  X(clCreateSampler) \
  X(clCreateSamplerWithProperties) \
  X(clCreateSubBuffer) \
  X(clCreateSubDevices) \
  X(clCreateUserEvent) \
  X(clEnqueueBarrier) \
  X(clEnqueueBarrierWithWaitList) \
  X(clEnqueueCopyBuffer) \
  X(clEnqueueCopyBufferRect) \
  X(clEnqueueCopyBufferToImage) \
  X(clEnqueueCopyImage) \
  X(clEnqueueCopyImageToBuffer) \
  X(clEnqueueFillBuffer) \
  X(clEnqueueFillImage) \
  X(clEnqueueMapBuffer) \
  X(clEnqueueMapImage) \
  X(clEnqueueMarker) \
  X(clEnqueueMarkerWithWaitList) \
  X(clEnqueueMigrateMemObjects) \
  X(clEnqueueNativeKernel) \
  X(clEnqueueReadBufferRect) \
  X(clEnqueueReadImage) \
  X(clEnqueueSVMFree) \
  X(clEnqueueSVMMap) \
  X(clEnqueueSVMMemFill) \
  X(clEnqueueSVMMemcpy) \
  X(clEnqueueSVMMigrateMem) \
  X(clEnqueueSVMUnmap) \
  X(clEnqueueTask) \
  X(clEnqueueUnmapMemObject) \
  X(clEnqueueWaitForEvents) \
  X(clEnqueueWriteBufferRect) \
  X(clEnqueueWriteImage) \
  X(clGetCommandQueueInfo) \
  X(clGetContextInfo) \
  X(clGetDeviceAndHostTimer) \
  X(clGetEventInfo) \
  X(clGetExtensionFunctionAddress) \
  X(clGetExtensionFunctionAddressForPlatform) \
  X(clGetHostTimer) \
  X(clGetImageInfo) \
  X(clGetKernelArgInfo) \
  X(clGetKernelInfo) \
  X(clGetKernelSubGroupInfo) \
  X(clGetMemObjectInfo) \
  X(clGetPipeInfo) \
  X(clGetPlatformInfo) \
  X(clGetProgramInfo) \
  X(clGetSamplerInfo) \
  X(clGetSupportedImageFormats) \
  X(clLinkProgram) \
  X(clReleaseDevice) \
  X(clReleaseSampler) \
  X(clRetainCommandQueue) \
  X(clRetainContext) \
  X(clRetainDevice) \
  X(clRetainEvent) \
  X(clRetainKernel) \
  X(clRetainMemObject) \
  X(clRetainProgram) \
  X(clRetainSampler) \
  X(clSVMAlloc) \
  X(clSVMFree) \
  X(clSetCommandQueueProperty) \
  X(clSetContextDestructorCallback) \
  X(clSetDefaultDeviceCommandQueue) \
  X(clSetEventCallback) \
  X(clSetKernelArgSVMPointer) \
  X(clSetKernelExecInfo) \
  X(clSetMemObjectDestructorCallback) \
  X(clSetProgramReleaseCallback) \
  X(clSetProgramSpecializationConstant) \
  X(clSetUserEventStatus) \
  X(clUnloadCompiler) \
  X(clUnloadPlatformCompiler)
// clang-format on

namespace {
// Stands in for a name the real loader does not export. It takes no parameters, which works for
// any caller because on x86-64 Linux the caller cleans up its own arguments.
cl_int missing_entry() {
  return INVALID_OPERATION;
}
}  // namespace

// One pointer a name, filled when the library loads; each exported name jumps through its own
// pointer, so the caller's arguments reach the real entry untouched.
#define DECLARE_SLOT(name) extern "C" __attribute__((visibility("hidden"))) void* forward_##name;
// C linkage on the declaration gives the variable the plain name that the assembly text uses, and
// hidden visibility lets the jump address it relative to the instruction pointer.
#define DEFINE_SLOT(name) void* forward_##name = nullptr;
// Defines the exported function as a single x86-64 jump. Registers, stack and return address stay
// as the caller left them, so the real entry returns straight to the caller and one macro serves
// every signature.
#define JUMP(name)                                                                     \
  asm(".globl " #name "\n.type " #name ",@function\n" #name ":\n  jmp *forward_" #name \
      "(%rip)\n.size " #name ",.-" #name "\n");
// A missing name gets missing_entry instead of null, so the library still loads with a loader that
// lacks some entries, and no jump goes to address 0.
#define RESOLVE(name)                                         \
  forward_##name = real_entry(#name);                         \
  if (forward_##name == nullptr) {                            \
    forward_##name = reinterpret_cast<void*>(&missing_entry); \
  }
// The declarations come first so that the definitions take over their linkage and visibility. A
// name in the list must not also be defined as an EXPORT function above, since the symbol would
// then exist twice.
PASS_THROUGH(DECLARE_SLOT)
PASS_THROUGH(DEFINE_SLOT)
PASS_THROUGH(JUMP)

namespace {
// Runs while the library loads, before a caller can jump through a pointer. It touches only the
// pointers and real, which need no start-up code; calls and log_text might not be constructed yet
// and must not be used here.
__attribute__((constructor)) void resolve_pass_through() {
  PASS_THROUGH(RESOLVE)
}
}  // namespace
