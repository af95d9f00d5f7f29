// The embedded text builds on the OpenCL runtime with nothing but "-DKYV_WINDOW=n" for every
// window an OpenCL card may take (2 to 20), and holds the two kernels the backend creates; a
// mixed schedule that does not cover 256 bits stops the build with the check's text. The
// windows are built on a few threads at once: PoCL compiles each program on one core.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/kernels/kyvhash_source.hpp"
#include "cl_runner.hpp"

namespace {

using kyv::cl_test::Runner;

TEST(KernelOpenClBuild, EveryWindowBuildsWithOnlyItsWindow) {
  const Runner runner;
  const std::string source(backend::kernels::kyvhash_source());
  std::atomic<std::uint32_t> next{2};
  std::mutex lock;
  std::vector<std::string> failures;
  auto work = [&] {
    for (std::uint32_t w = next++; w <= 20; w = next++) {
      std::string error;
      try {
        const auto program = runner.build(source, "-DKYV_WINDOW=" + std::to_string(w));
        for (const char* name : {"kyvhash_scan", "kyvhash_batch", "kyvmix_batch"}) {
          cl_int status = CL_SUCCESS;
          cl_kernel k = clCreateKernel(program.get(), name, &status);
          if (status != CL_SUCCESS) {
            error += std::string(" no kernel ") + name + ";";
          } else {
            clReleaseKernel(k);
          }
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) {
        const std::lock_guard guard(lock);
        failures.push_back("window " + std::to_string(w) + ": " + error);
      }
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back(work);
  }
  for (auto& t : pool) {
    t.join();
  }
  for (const auto& f : failures) {
    ADD_FAILURE() << f;
  }
}

TEST(KernelOpenClBuild, AnIncompleteMixedScheduleStopsTheBuild) {
  const Runner runner;
  const std::string error = runner.build_error(std::string(backend::kernels::kyvhash_source()),
                                               "-DKYV_WINDOW=21 -DKYV_WIDE=3");
  EXPECT_NE(error.find("a mixed schedule must cover the 256 bits exactly"), std::string::npos)
      << error;
}

}  // namespace
