// The OpenCL backend on a real runtime: PoCL's CPU device, reached through the forwarding
// libOpenCL.so.1 (tests/backend/cl_forward), which reports it as a GPU, can refuse profiling
// queues or fail a chosen call, and logs every object made and released.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/cl_sys/cl_sys.hpp"
#include "backend/discovery.hpp"
#include "backend/opencl/opencl.hpp"
#include "platform/dynlib.hpp"
#include "shared/output.hpp"

namespace {

using backend::opencl::OpenClBackend;

// One parsed line of the forwarding library's log, as log() below splits it into words. The id
// names an object within its kind, so the tests pair a release with its creation through kind and
// id together.
struct LogLine {
  std::string what;  // create, release, finish
  std::string kind;  // context, queue, buffer, ...; empty for finish
  std::string id;
  // Stays 0 when the line carries no number after the id. SlotBuffersAndBalance reads it from the
  // lines that create buffers.
  std::size_t size = 0;
};

// Fixture around the forwarding library. configure_ sets its knobs as a text of entries parted by
// semicolons, reset_ empties its log, and log() reads back what happened since. Knobs and log live
// in the library and not in the fixture object, so they outlast a test unless they are cleared.
class Pocl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table first: it finds the forwarding library on the search path, and that library
    // then loads the real one, whose file bears the same soname. Loaded the other way round, a
    // search by name would match the real loader's soname and skip the forwarding library.
    const auto cl = backend::cl_sys::table();
    ASSERT_TRUE(cl) << cl.error();
    auto lib = platform::DynamicLibrary::open(KYV_CL_FORWARD);
    ASSERT_TRUE(lib) << lib.error();
    // The three pointers below are looked up in this library, so the fixture holds on to it for as
    // long as they may be called.
    forward_.emplace(std::move(*lib));
    configure_ = forward_->function<void (*)(const char*)>("cl_forward_configure");
    reset_ = forward_->function<void (*)()>("cl_forward_reset");
    log_ = forward_->function<std::size_t (*)(char*, std::size_t)>("cl_forward_log");
    // Stops here if an entry point is absent, because the next lines call through these pointers.
    ASSERT_TRUE(configure_ && reset_ && log_);
    configure_("");
    reset_();
  }
  // A knob left set would make calls fail in the next test, whichever way this one ended.
  void TearDown() override { configure_(""); }

  // Reads the log in two calls: the first, without a buffer, gives the length, the second fills a
  // string one byte longer for the terminator. That terminator stays in the text, so after the
  // last newline getline still yields a line holding a single NUL.
  std::vector<LogLine> log() {
    std::string text(log_(nullptr, 0) + 1, '\0');
    log_(text.data(), text.size());
    std::vector<LogLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // Drops the line made of the terminator. An empty log is nothing but that line and so gives
      // an empty vector.
      if (line.empty() || line[0] == '\0') {
        continue;
      }
      std::istringstream words(line);
      LogLine l;
      words >> l.what;
      // A finish line has no kind. Its second word is already the id, and reading a kind there
      // would shift the words that follow.
      if (l.what != "finish") {
        words >> l.kind;
      }
      words >> l.id >> l.size;
      lines.push_back(l);
    }
    return lines;
  }

  // Every object created is released exactly once.
  void expect_balanced() {
    // Counts +1 for a creation and -1 for a release under a key such as "buffer" plus the id. A
    // leaked object ends at 1, one released twice at -1, and an id used again after its release
    // comes back to 0. The creations must still be in the log: a reset_() between creation and
    // release would leave -1.
    std::map<std::string, int> live;
    for (const auto& l : log()) {
      if (l.what == "create") {
        ++live[l.kind + " " + l.id];
      } else if (l.what == "release") {
        --live[l.kind + " " + l.id];
      }
    }
    for (const auto& [object, count] : live) {
      EXPECT_EQ(count, 0) << object;
    }
  }

  std::optional<platform::DynamicLibrary> forward_;
  void (*configure_)(const char*) = nullptr;
  void (*reset_)() = nullptr;
  std::size_t (*log_)(char*, std::size_t) = nullptr;
};

TEST_F(Pocl, ListsTheOneDeviceWithItsName) {
  const auto devices = backend::opencl::list_devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto& cl = std::get<backend::GpuDevice::OpenCl>(devices[0].kind);
  EXPECT_FALSE(cl.name.empty());
  // Trimming the name a second time must change nothing, which shows the list holds the trimmed
  // form.
  EXPECT_EQ(cl.name, backend::opencl::device_text(cl.name));  // already trimmed
  EXPECT_EQ(cl.platform, 0u);
  EXPECT_EQ(cl.device, 0u);
}

TEST_F(Pocl, OpensWithProfilingAndReleasesInOrder) {
  // Taken before opening, since the backend's own name must be this one behind "OpenCL: ". at(0)
  // throws on an empty list instead of reading past its end.
  const std::string name = backend::opencl::list_devices().at(0).name();
  {
    auto opened = OpenClBackend::open(0, 0);
    ASSERT_TRUE(opened) << opened.error();
    auto& b = **opened;
    EXPECT_EQ(b.name(), "OpenCL: " + name);
    EXPECT_TRUE(b.profiling());
    EXPECT_TRUE(b.has_kernel(shared::ALGO_KYVHASH));
    EXPECT_FALSE(b.has_kernel(shared::ALGO_SHA256D));
    EXPECT_FALSE(b.supports(shared::ALGO_KYVHASH));
    EXPECT_FALSE(b.kyvhash_window());
    EXPECT_FALSE(b.memory());
    EXPECT_EQ(b.multiprocessors(), 0u);
    EXPECT_TRUE(b.compiles_kernel_at_load());
    EXPECT_EQ(b.launch_granule(shared::ALGO_KYVHASH), 1u);
    EXPECT_FALSE(b.compile_kyvhash_ahead(backend::WindowCode{16}));
    EXPECT_EQ(b.in_flight(), 0u);
    // Empties the log of everything opening wrote. The backend is dropped at the closing brace, so
    // what log() returns afterwards is the teardown alone.
    reset_();
  }
  // Dropping: finish, the slots' buffers header, target, hits in turn, the queue, the context.
  std::vector<std::string> order;
  // Joins the action and the kind, as in "release buffer". A finish has no kind and gets no
  // trailing space, which the comparison below relies on.
  for (const auto& l : log()) {
    order.push_back(l.what + (l.kind.empty() ? "" : " " + l.kind));
  }
  // Six buffers are two slots of three. The finish has to come first, so that no queued command
  // still uses a buffer when it is released, and the context goes last because the other objects
  // were made in it.
  EXPECT_EQ(order,
            (std::vector<std::string>{"finish", "release buffer", "release buffer",
                                      "release buffer", "release buffer", "release buffer",
                                      "release buffer", "release queue", "release context"}));
}

TEST_F(Pocl, SlotBuffersAndBalance) {
  {
    // The opened backend is a temporary that dies within this statement, so the log then holds
    // both its creations and its releases.
    ASSERT_TRUE(OpenClBackend::open(0, 0));
  }
  std::vector<std::size_t> sizes;
  // Maps a buffer's id to the size it was created with, which gives the releases a size to
  // compare. An id that was never created would look up as 0 and break the comparison.
  std::map<std::string, std::size_t> size_of;
  std::vector<std::size_t> released;
  for (const auto& l : log()) {
    if (l.what == "create" && l.kind == "buffer") {
      sizes.push_back(l.size);
      size_of[l.id] = l.size;
    } else if (l.what == "release" && l.kind == "buffer") {
      released.push_back(size_of[l.id]);
    }
  }
  // Header 76, target 32 and hits 260 bytes, once for each of the two slots.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{76, 32, 260, 76, 32, 260}));
  EXPECT_EQ(released, sizes);  // slot by slot, header, target, hits
  expect_balanced();
}

// With profiling queues refused, opening must fall back to a queue without profiling and report
// that through profiling(), not fail.
TEST_F(Pocl, RefusedProfilingOpensWithout) {
  configure_("no_profiling");
  auto opened = OpenClBackend::open(0, 0);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE((*opened)->profiling());
}

// A knob "fail=NAME:N:CODE" makes the Nth call of NAME fail with CODE, or with -5 when no code is
// given. Buffers are made in the order header, target, hits for slot one and then slot two, so
// call 3 is the first slot's hits and call 5 the second slot's target. The queue case fails both
// attempts, with -5 and then -6, and the error must be that of the second.
TEST_F(Pocl, OpeningFailuresLeaveNothingBehind) {
  struct Case {
    std::string knobs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fail=clCreateContext:1", "clCreateContext: CL_OUT_OF_RESOURCES (-5)"},
      {"fail=clCreateCommandQueue:1;fail=clCreateCommandQueue:2:-6",
       "clCreateCommandQueue: CL_OUT_OF_HOST_MEMORY (-6)"},
      {"fail=clCreateBuffer:1:-4", "clCreateBuffer(header): CL_MEM_OBJECT_ALLOCATION_FAILURE (-4)"},
      {"fail=clCreateBuffer:3", "clCreateBuffer(hits): CL_OUT_OF_RESOURCES (-5)"},
      {"fail=clCreateBuffer:5:-61", "clCreateBuffer(target): CL_INVALID_BUFFER_SIZE (-61)"},
  };
  for (const auto& c : cases) {
    // Clears the log so that the balance below judges this case's objects and not those of the
    // cases before it.
    reset_();
    configure_(c.knobs.c_str());
    const auto opened = OpenClBackend::open(0, 0);
    ASSERT_FALSE(opened) << c.knobs;
    EXPECT_EQ(opened.error(), c.error) << c.knobs;
    // Checked while the failed result is still in scope: the objects made before the failure must
    // have been released inside open() itself.
    expect_balanced();
  }
}

// The first position fails at the platform and the second at the device, since platform 0 has a
// single device, number 0.
TEST_F(Pocl, PositionsThatDoNotExist) {
  EXPECT_EQ(OpenClBackend::open(3, 0).error(), "OpenCL platform 3 not found");
  EXPECT_EQ(OpenClBackend::open(0, 1).error(), "OpenCL device 0.1 not found");
}

TEST_F(Pocl, FailedBlockingWritesNameTheirLabel) {
  auto opened = OpenClBackend::open(0, 0);
  ASSERT_TRUE(opened) << opened.error();
  auto& b = **opened;
  const std::array<std::uint8_t, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
  // A null buffer gets its refusal from the call itself. Below, the same null buffer with a knob
  // set gives -5, so the text follows the code the call returned.
  EXPECT_EQ(b.write_blocking(nullptr, bytes, "tables").error(),
            "write tables: CL_INVALID_MEM_OBJECT (-38)");
  configure_("fail=clEnqueueWriteBuffer:1:-5");
  EXPECT_EQ(b.write_blocking(nullptr, bytes, "tables").error(),
            "write tables: CL_OUT_OF_RESOURCES (-5)");
}

// The launch helpers on a small kernel of the test's own: arguments, launches rounded up to the
// local size, non-blocking writes, and the first failing argument stopping the rest.
TEST_F(Pocl, ArgumentsWritesAndLaunches) {
  using namespace backend::opencl;  // NOLINT(google-build-using-namespace)
  const Cl& cl = **backend::cl_sys::table();
  cl_platform_id platform = platforms().at(0);
  cl_device_id device = devices_of(platform).at(0);
  cl_int status = 0;
  // The owning wrappers are destroyed in reverse order of declaration, so the context, declared
  // first, outlives the queue, program, kernel and buffer made from it.
  Context context(&cl, cl.create_context(nullptr, 1, &device, nullptr, nullptr, &status));
  ASSERT_EQ(status, 0);
  auto queue = Queue::create(cl, context.get(), device, false);
  ASSERT_TRUE(queue) << queue.error();
  const std::string source = cstr(
      "kernel void fill(global uint* out, uint value, uint count) {\n"
      "  uint i = get_global_id(0);\n"
      "  if (i < count) out[i] = value + i;\n"
      "}\n");
  const char* text = source.c_str();
  const std::size_t length = source.size();
  Program program(&cl, cl.create_program_with_source(context.get(), 1, &text, &length, &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(cl.build_program(program.get(), 1, &device, "", nullptr, nullptr), 0);
  Kernel kernel(&cl, cl.create_kernel(program.get(), cstr("fill").c_str(), &status));
  ASSERT_EQ(status, 0);

  constexpr std::uint32_t COUNT = 1000;
  // Room for 1024 values and not 1000, because the launch is rounded up to whole groups of 64 and
  // the test also looks at the items beyond the count.
  auto out = Mem::create(context.get(), CL_MEM_READ_WRITE, 1024 * 4, "out");
  ASSERT_TRUE(out) << out.error();
  const std::vector<std::uint8_t> ones(1024 * 4, 0xFF);
  // The write does not block, so the bytes in `ones` must stay alive and unchanged until the queue
  // has taken them. The blocking read further down is the first point that waits for it.
  ASSERT_TRUE(write_async(queue->get(), out->get(), ones, "out"));
  // Position in the array is the kernel's argument index: out, value 7, count 1000.
  const std::array<ClArg, 3> args = {ClArg::of_buffer(out->get()), ClArg::of_u32(7),
                                     ClArg::of_u32(COUNT)};
  ASSERT_TRUE(set_args(kernel.get(), args));
  cl_event done = nullptr;
  // 1000 items at a local size of 64 run as 16 groups, 1024 items in all.
  ASSERT_TRUE(launch(queue->get(), kernel.get(), COUNT, 64, &done));
  // Takes over the event handed out by the launch, so that it is released even if a later
  // assertion leaves the test.
  Event owned_done(&cl, done);
  std::vector<std::uint32_t> back(1024);
  ASSERT_EQ(cl.enqueue_read_buffer(queue->get(), out->get(), CL_TRUE, 0, back.size() * 4,
                                   back.data(), 0, nullptr, nullptr),
            0);
  // back[0] is 7 and back[999] is 1006, while back[1000] to back[1023] keep the 0xFF bytes written
  // before the launch.
  for (std::uint32_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(back[i], i < COUNT ? 7 + i : 0xFFFFFFFFu) << i;  // items past the count idle
  }

  // A fourth argument the kernel does not have; then the second of three failing.
  const std::array<ClArg, 4> too_many = {args[0], args[1], args[2], ClArg::of_u32(0)};
  EXPECT_EQ(set_args(kernel.get(), too_many).error(), "set arg 3: CL_INVALID_ARG_INDEX (-49)");
  // The knob counts calls from 1 and the message counts arguments from 0, so the second call is
  // "set arg 1". Earlier calls do not count: configure_ starts the numbering again.
  configure_("fail=clSetKernelArg:2");
  EXPECT_EQ(set_args(kernel.get(), args).error(), "set arg 1: CL_OUT_OF_RESOURCES (-5)");
  configure_("fail=clEnqueueNDRangeKernel:1;fail=clEnqueueWriteBuffer:1:-38");
  EXPECT_EQ(launch(queue->get(), kernel.get(), 1, 1, nullptr).error(),
            "clEnqueueNDRangeKernel: CL_OUT_OF_RESOURCES (-5)");
  EXPECT_EQ(write_async(queue->get(), out->get(), ones, "header").error(),
            "write header: CL_INVALID_MEM_OBJECT (-38)");
  configure_("fail=clCreateCommandQueue:1:-6");
  // Only the first creation is set to fail, so a second attempt inside Queue::create would have
  // succeeded and hidden this error.
  EXPECT_EQ(Queue::create(cl, context.get(), device, true).error(),
            "clCreateCommandQueue: CL_OUT_OF_HOST_MEMORY (-6)");
  configure_("fail=clCreateBuffer:1:-61");
  EXPECT_EQ(Mem::create(context.get(), CL_MEM_READ_ONLY, 4, "tables").error(),
            "clCreateBuffer(tables): CL_INVALID_BUFFER_SIZE (-61)");

  // The forwarding library's smaller work group for a named kernel, reported and enforced.
  configure_("work_group=fill:32");
  std::size_t group = 0;
  ASSERT_EQ(cl.get_kernel_work_group_info(kernel.get(), device, CL_KERNEL_WORK_GROUP_SIZE,
                                          sizeof group, &group, nullptr),
            0);
  EXPECT_EQ(group, 32u);
  // Sets the full list again after the two calls that stopped part way, so the launches below do
  // not depend on what those left in the kernel.
  ASSERT_TRUE(set_args(kernel.get(), args));
  // A local size of 64 is above the reported limit of 32 and is refused. With 32 the same count is
  // accepted, again as 1024 items, now in 32 groups.
  EXPECT_EQ(launch(queue->get(), kernel.get(), COUNT, 64, nullptr).error(),
            "clEnqueueNDRangeKernel: CL_INVALID_WORK_GROUP_SIZE (-54)");
  EXPECT_TRUE(launch(queue->get(), kernel.get(), COUNT, 32, nullptr));
  configure_("");
  // Waits for the last launch before the buffer, the kernel and the host bytes go out of scope.
  ASSERT_EQ(cl.finish(queue->get()), 0);
}

// --gpu-id past the end of the real list: the line on standard error and exit status 2.
TEST_F(Pocl, GpuIdOutOfRangeEndsTheProcess) {
  // In this style the child process runs the test program afresh up to the death statement instead
  // of carrying on from a fork, which matters once a runtime with threads of its own is loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      (void)backend::detect_gpus(backend::BackendKind::opencl, 5, shared::process_output(true)),
      ::testing::ExitedWithCode(2),
      "^kyv-miner: --gpu-id 5 is out of range - 1 GPU\\(s\\) detected, valid ids are "
      "0\\.\\.=0\n$");
  EXPECT_EQ(
      backend::detect_gpus(backend::BackendKind::opencl, 0, shared::process_output(false)).size(),
      1u);
  EXPECT_EQ(
      backend::detect_gpus(backend::BackendKind::auto_, std::nullopt, shared::process_output(false))
          .size(),
      1u);
}

}  // namespace
