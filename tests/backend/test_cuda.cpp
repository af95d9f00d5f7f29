// The CUDA driver table, its error texts, the device list and opening a CudaBackend, against
// the scripted driver of tests/backend/fake_cuda: refusals, every slot resource failing in
// turn, the attribute fallbacks, and balance sheets that end at zero.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/cuda/cuda.hpp"
#include "fake_cuda_fixture.hpp"
#include "platform/dynlib.hpp"

namespace {

using backend::GpuDevice;
using backend::cuda::CudaBackend;

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

const std::string OOM = "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")";

class FakeCuda : public FakeCudaTest {
 protected:
  // Everything retained is released, everything allocated freed.
  void expect_balanced(const std::string& context) {
    for (const auto& [made, gone] :
         std::vector<std::pair<const char*, const char*>>{{"retain", "release"},
                                                          {"alloc", "free"},
                                                          {"host_alloc", "host_free"},
                                                          {"event_create", "event_destroy"},
                                                          {"ctx_create", "ctx_destroy"}}) {
      EXPECT_EQ(count(made), count(gone)) << made << " / " << gone << " after " << context;
    }
  }
};

TEST(CudaLoader, NoDriverLibrary) {
  const auto cuda = backend::cuda_sys::load({"kyv-no-such-driver.dll"});
  ASSERT_FALSE(cuda);
  const std::string prefix =
      "no CUDA driver found (tried kyv-no-such-driver.dll) - last error: kyv-no-such-driver.dll: ";
  EXPECT_EQ(cuda.error().rfind(prefix, 0), 0u) << cuda.error();
  EXPECT_EQ(cuda.error()
                .substr(prefix.size())
                .rfind(WINDOWS ? "LoadLibraryExW failed" : "dlopen failed: ", 0),
            0u)
      << cuda.error();
  EXPECT_EQ(backend::cuda_sys::library_names(),
            std::vector<std::string>{WINDOWS ? "nvcuda.dll" : "libcuda.so.1"});
}

TEST(CudaLoader, ThisMachineHasNoDriverAndListsNoCard) {
  // The tests run where no CUDA driver is installed: the list is just empty, and opening says
  // why in the context step.
  if (backend::cuda_sys::table()) {
    GTEST_SKIP() << "a CUDA driver is installed here";
  }
  EXPECT_TRUE(backend::cuda::list_devices().empty());
  const auto opened = CudaBackend::create(0, shared::process_output(false));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().rfind("CUDA context: no CUDA driver found (tried ", 0), 0u)
      << opened.error();
}

TEST_F(FakeCuda, DriverErrorTexts) {
  configure("");
  EXPECT_EQ(backend::cuda_sys::driver_error(*cuda_, 2), OOM);
  EXPECT_EQ(backend::cuda_sys::driver_error(*cuda_, 12345),
            "DriverError(CUresult(12345), \"<Failure when calling cuGetErrorString()>\")");
  configure("fail=cuGetErrorString:0:1");
  EXPECT_EQ(backend::cuda_sys::driver_error(*cuda_, 999),
            "DriverError(CUDA_ERROR_UNKNOWN, \"<Failure when calling cuGetErrorString()>\")");
}

TEST_F(FakeCuda, DeviceLists) {
  struct Case {
    std::string spec;
    std::vector<GpuDevice> devices;
  };
  std::vector<Case> cases = {
      {"devices=0", {}},
      {"devices=2;fail=cuInit:0:3", {}},
      {"devices=2;fail=cuDeviceGetCount:0:3", {}},
      {"devices=3;name.0=A;name.1=B;name.2=C;fail=cuDevicePrimaryCtxRetain.1:0",
       {GpuDevice::Cuda{"A", 0}, GpuDevice::Cuda{"C", 2}}},
      {"devices=3;name.0=A;name.1=B;fail=cuDeviceGetName.2:0",
       {GpuDevice::Cuda{"A", 0}, GpuDevice::Cuda{"B", 1}, GpuDevice::Cuda{"CUDA device 2", 2}}},
      {"devices=2;name.0=RTX 4090;name.1=RTX 4090",
       {GpuDevice::Cuda{"RTX 4090", 0}, GpuDevice::Cuda{"RTX 4090", 1}}},
      {"devices=1;name.0=Caf\xc3\xa9 \xff", {GpuDevice::Cuda{"Caf\xc3\xa9 \xef\xbf\xbd", 0}}},
      {"devices=2;fail=cuDeviceGetAttribute.0.115:0", {GpuDevice::Cuda{"Fake CUDA Card", 1}}},
      // An empty name reads as none.
      {"devices=2;name.0=;name.1=B",
       {GpuDevice::Cuda{"CUDA device 0", 0}, GpuDevice::Cuda{"B", 1}}},
  };
  // A driver answering more cards than a list takes: the first ones.
  std::vector<GpuDevice> most;
  for (std::size_t i = 0; i < backend::MAX_DEVICES; ++i) {
    most.emplace_back(GpuDevice::Cuda{"Fake CUDA Card", i});
  }
  cases.push_back({"devices=" + std::to_string(backend::MAX_DEVICES + 3), most});
  for (const auto& c : cases) {
    configure(c.spec);
    EXPECT_EQ(backend::cuda::list_devices(*cuda_), c.devices) << c.spec;
    expect_balanced(c.spec);
    // The calling thread's current context is as the list found it: none.
    void* current = reinterpret_cast<void*>(1);
    ASSERT_EQ(cuda_->ctx_get_current(reinterpret_cast<backend::cuda::CUcontext*>(&current)), 0);
    EXPECT_EQ(current, nullptr) << c.spec;
  }
}

TEST_F(FakeCuda, OpensACard) {
  configure("devices=2;name.1=RTX 3080;attr.1.75=8;attr.1.76=6;attr.1.16=68;mem.1=1000:5000");
  {
    auto opened = CudaBackend::create(*cuda_, 1, shared::process_output(false));
    ASSERT_TRUE(opened) << opened.error();
    auto& b = **opened;
    EXPECT_EQ(b.name(), "CUDA: RTX 3080");
    EXPECT_EQ(b.ordinal(), 1u);
    EXPECT_EQ(b.compute_capability(), 86u);
    EXPECT_EQ(b.multiprocessors(), 68u);
    // The slots' buffers came off the free memory: 76 + 32 + 260 bytes each.
    EXPECT_EQ(b.memory(), (backend::Memory{1000 - 2 * 368, 5000}));
    EXPECT_TRUE(b.has_kernel(shared::ALGO_KYVHASH));
    EXPECT_FALSE(b.has_kernel(shared::ALGO_SHA3));
    EXPECT_FALSE(b.supports(shared::ALGO_KYVHASH));
    EXPECT_FALSE(b.kyvhash_window());
    EXPECT_EQ(b.launch_granule(shared::ALGO_KYVHASH), 1u);
    EXPECT_FALSE(b.compiles_kernel_at_load());
    EXPECT_EQ(b.in_flight(), 0u);
    // Two slots: three zeroed device buffers, a page-locked buffer and three events each.
    EXPECT_EQ(count("alloc"), 6);
    EXPECT_EQ(calls("cuMemsetD8Async"), 6u);
    EXPECT_EQ(count("host_alloc"), 2);
    EXPECT_EQ(count("event_create"), 6);
    EXPECT_EQ(count("retain") - count("release"), 1);
    b.abandon();
    EXPECT_EQ(b.in_flight(), 0u);
  }
  expect_balanced("dropping the backend");
}

TEST_F(FakeCuda, PlainAllocationsWithoutMemoryPools) {
  configure("devices=1;attr.0.115=0");
  {
    ASSERT_TRUE(CudaBackend::create(*cuda_, 0, shared::process_output(false)));
  }
  EXPECT_EQ(calls("cuMemAlloc_v2"), 6u);
  EXPECT_EQ(calls("cuMemAllocAsync"), 0u);
  EXPECT_EQ(calls("cuMemFree_v2"), 6u);
  expect_balanced("plain allocations");
}

TEST_F(FakeCuda, Refusals) {
  struct Case {
    std::string spec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"devices=1;version=11080",
       "the NVIDIA driver supports CUDA 11.8, and the kernel needs 12.0 (driver R525) or newer - "
       "update the driver"},
      {"devices=1;version=11999",
       "the NVIDIA driver supports CUDA 11.99, and the kernel needs 12.0 (driver R525) or newer - "
       "update the driver"},
      {"devices=1;fail=cuDriverGetVersion:1:999",
       "cuDriverGetVersion: DriverError(CUDA_ERROR_UNKNOWN, \"unknown error\")"},
      {"devices=1;fail=cuDevicePrimaryCtxRetain:1", "CUDA context: " + OOM},
      {"devices=1;fail=cuInit:1:3",
       "CUDA context: DriverError(CUDA_ERROR_NOT_INITIALIZED, \"initialization error\")"},
      {"devices=0",
       "CUDA context: DriverError(CUDA_ERROR_INVALID_DEVICE, \"invalid device ordinal\")"},
  };
  for (const auto& c : cases) {
    configure(c.spec);
    const auto opened = CudaBackend::create(*cuda_, 0, shared::process_output(false));
    ASSERT_FALSE(opened) << c.spec;
    EXPECT_EQ(opened.error(), c.error) << c.spec;
    expect_balanced(c.spec);
  }
  configure("devices=1;version=12000");
  EXPECT_TRUE(CudaBackend::create(*cuda_, 0, shared::process_output(false)));
}

TEST_F(FakeCuda, EachSlotResourceFailingInTurn) {
  struct Case {
    std::string fail;
    std::string label;
  };
  // Slot 0 then slot 1: header, target, hits, the page-locked buffer and its event, two events.
  const std::vector<Case> cases = {
      {"cuMemAllocAsync:1", "header"},
      {"cuMemAllocAsync:2", "target"},
      {"cuMemAllocAsync:3", "hits"},
      {"cuMemsetD8Async:3", "hits"},
      {"cuMemHostAlloc:1", "pinned hits"},
      {"cuEventCreate:1", "pinned hits"},
      {"cuEventCreate:2", "event"},
      {"cuEventCreate:3", "event"},
      {"cuMemAllocAsync:4", "header"},
      {"cuMemAllocAsync:6", "hits"},
      {"cuMemHostAlloc:2", "pinned hits"},
      {"cuEventCreate:6", "event"},
      // Making the context current fails before the first buffer.
      {"cuCtxGetCurrent:0;fail=cuCtxSetCurrent:2", "header"},
  };
  for (const auto& c : cases) {
    configure("devices=1;fail=" + c.fail);
    const auto opened = CudaBackend::create(*cuda_, 0, shared::process_output(false));
    ASSERT_FALSE(opened) << c.fail;
    EXPECT_EQ(opened.error(), "alloc " + c.label + ": " + OOM) << c.fail;
    expect_balanced(c.fail);
  }
}

TEST_F(FakeCuda, AttributeFallbacks) {
  struct Case {
    std::string spec;
    std::uint32_t capability;
    std::uint32_t multiprocessors;
  };
  const std::vector<Case> cases = {
      {"attr.0.75=8;attr.0.76=9;attr.0.16=1", 89, 1},
      {"attr.0.75=8;fail=cuDeviceGetAttribute.0.76:0", 80, 82},
      {"attr.0.76=6;fail=cuDeviceGetAttribute.0.75:0", 6, 82},
      {"fail=cuDeviceGetAttribute.0.75:0;fail=cuDeviceGetAttribute.0.76:0", 0, 82},
      {"attr.0.75=-3;attr.0.76=0;attr.0.16=0", 0, 1},
      {"fail=cuDeviceGetAttribute.0.16:0", 86, 1},
      {"attr.0.75=12;attr.0.76=0;attr.0.16=-4", 120, 1},
      // Answers whose capability does not fit an int.
      {"attr.0.75=2147483647;attr.0.76=2147483647", 4294967295u, 82},
      {"attr.0.75=-2147483648;attr.0.76=-2147483648", 0, 82},
  };
  for (const auto& c : cases) {
    configure("devices=1;" + c.spec);
    const auto opened = CudaBackend::create(*cuda_, 0, shared::process_output(false));
    ASSERT_TRUE(opened) << c.spec << ": " << opened.error();
    EXPECT_EQ((*opened)->compute_capability(), c.capability) << c.spec;
    EXPECT_EQ((*opened)->multiprocessors(), c.multiprocessors) << c.spec;
  }
}

TEST_F(FakeCuda, MemoryQueryFailureGivesNone) {
  configure("devices=1;fail=cuMemGetInfo_v2:0");
  const auto opened = CudaBackend::create(*cuda_, 0, shared::process_output(false));
  ASSERT_TRUE(opened);
  EXPECT_FALSE((*opened)->memory());
}

}  // namespace
