// Compiling a window ahead on a scripted CUDA card (tests/backend/fake_cuda): which cards start
// a thread, its one completion message, its lines with an injected clock, and a dropped handle.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/cuda/compile_ahead.hpp"
#include "backend/cuda/cuda.hpp"
#include "fake_cuda_fixture.hpp"
#include "platform/dynlib.hpp"
#include "shared/output.hpp"

namespace {

using backend::CompletionHandle;
using backend::cuda::CudaBackend;
using namespace std::chrono_literals;

class CudaCompileAhead : public FakeCudaTest {
 protected:
  // Waits (generously) until `done` holds; false when it never does.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(CudaCompileAhead, WhichCardsStartAThread) {
  if (backend::cuda::SASS_TABLE.empty()) {
    GTEST_SKIP() << "this build carries no machine code";
  }
  struct Case {
    int cc;
    std::uint32_t window;
    bool thread;
  };
  for (const Case& c :
       std::vector<Case>{{86, 16, false}, {87, 16, false}, {80, 16, true}, {120, 124, true}}) {
    SCOPED_TRACE(std::to_string(c.cc) + " window " + std::to_string(c.window));
    auto card = open(c.cc);
    ASSERT_TRUE(card);
    auto handle = card->compile_kyvhash_ahead(backend::WindowCode{c.window});
    EXPECT_EQ(handle.has_value(), c.thread);
    if (handle) {
      ASSERT_TRUE(eventually([&] { return handle->ready(); }));
      EXPECT_EQ(handle->poll(), CompletionHandle::Status::message);
      EXPECT_TRUE(eventually([&] { return count("ctx_destroy") == 1; }));
    }
  }
}

TEST_F(CudaCompileAhead, CompilesInAContextOfItsOwn) {
  auto card = open(80);
  ASSERT_TRUE(card);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto handle = card->compile_kyvhash_ahead(backend::WindowCode{16});
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return handle->ready(); }));
  EXPECT_EQ(handle->poll(), CompletionHandle::Status::message);
  EXPECT_TRUE(eventually([&] { return count("ctx_destroy") == 1; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // well under 3 s
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(count("ctx_create"), 1);
  EXPECT_EQ(count("module_load.ptx"), 1);
  EXPECT_EQ(count("module_unload"), 1);
  EXPECT_EQ(count("retain"), 1) << "the primary context is the backend's alone";
  const std::string name = thread("cuCtxCreate_v3");
#ifdef _WIN32
  if (name.empty()) {
    GTEST_SKIP() << "this system keeps no thread names";
  }
#endif
  EXPECT_EQ(name, "jit-0") << "the context is made on the compile thread";
}

TEST_F(CudaCompileAhead, FailuresAreReportedAndStillComplete) {
  struct Case {
    const char* what;
    std::string script;
    std::uint32_t window;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no module", "", 17,
       "[gpu] CUDA: Card: compiling the KYVHash kernel ahead failed: no KYVHash kernel for window "
       "17\n"},
      {"no context", "fail=cuCtxCreate_v3:1", 16,
       "[gpu] CUDA: Card: compiling the KYVHash kernel ahead failed: context: DriverError("
       "CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")\n"},
      {"PTX refused", "fail=cuModuleLoadData.ptx:1:218", 16,
       "[gpu] CUDA: Card: compiling the KYVHash kernel ahead failed: could not load the KYVHash "
       "kernel (window 16): DriverError(CUDA_ERROR_INVALID_PTX, \"a PTX JIT compilation "
       "failed\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = open(80, c.script, true);  // failures show in both modes
    ASSERT_TRUE(card);
    testing::internal::CaptureStderr();
    auto handle = card->compile_kyvhash_ahead(backend::WindowCode{c.window});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(eventually([&] { return handle->ready(); }));
    EXPECT_EQ(handle->poll(), CompletionHandle::Status::message);
    EXPECT_TRUE(eventually([&] { return count("ctx_create") == count("ctx_destroy"); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST_F(CudaCompileAhead, TheThreeSecondLine) {
  configure("devices=1");
  // The thread body runs here without a backend, so the driver is initialised here too.
  ASSERT_EQ(cuda_->init(0), 0);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    std::chrono::nanoseconds took;
    bool json;
    std::string out;
  };
  const std::vector<Case> cases = {
      {3s, false, ""},
      {3s + 1ns, false,
       "[gpu] CUDA: Card: KYVHash kernel (window 16) compiled ahead in 3.000000001 s\n"},
      {42s, false, "[gpu] CUDA: Card: KYVHash kernel (window 16) compiled ahead in 42 s\n"},
      {42s, true, ""},
      {-5s, false, ""},  // the clock went back: 0 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.took.count());
    int reads = 0;
    const backend::cuda::SteadyClock clock = [&] { return reads++ == 0 ? t0 : t0 + c.took; };
    auto [sender, handle] = backend::make_completion_channel();
    testing::internal::CaptureStdout();
    backend::cuda::run_compile_ahead(*cuda_, std::move(sender), *shared::process_output(c.json),
                                     "CUDA: Card", 0, backend::WindowCode{16}, clock);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(handle.poll(), CompletionHandle::Status::message);
  }
  EXPECT_EQ(backend::cuda::compile_seconds(1500ms), "1.5");
}

TEST_F(CudaCompileAhead, DroppingTheHandleEarly) {
  auto card = open(80);
  ASSERT_TRUE(card);
  {
    auto handle = card->compile_kyvhash_ahead(backend::WindowCode{16});
    ASSERT_TRUE(handle);
  }
  card.reset();  // the thread may outlive the backend
  EXPECT_TRUE(eventually([&] { return count("ctx_destroy") == 1; }));
  EXPECT_TRUE(eventually([&] { return count("module_unload") == count("module_load"); }));
}

}  // namespace
