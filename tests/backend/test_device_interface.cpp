// The Closed placeholder and the interface's defaults, the display forms of a detected GPU, and
// the completion channel of a compile ahead.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "backend/backend.hpp"
#include "backend/completion.hpp"
#include "backend/device.hpp"

namespace {

using backend::Closed;
using backend::CompletionHandle;
using backend::GpuDevice;

TEST(ClosedBackend, HoldsNothingAndRefusesLaunches) {
  Closed closed;
  // Calls go through the base reference, as a caller holding any backend would make them, so
  // defaults that Closed does not override are covered too.
  backend::MiningBackend& b = closed;
  EXPECT_EQ(b.name(), "closed");
  for (std::uint8_t id = 0; id < 4; ++id) {
    const shared::Algo algo{id};
    EXPECT_FALSE(b.has_kernel(algo));
    EXPECT_FALSE(b.supports(algo));
    // The granule is 1 even without a kernel, so code that divides or rounds by it never meets a
    // zero.
    EXPECT_EQ(b.launch_granule(algo), 1u);
  }
  const auto prepared = b.prepare_kyvhash(backend::WindowCode{16});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "this backend has no KYVHash kernel");
  EXPECT_FALSE(b.kyvhash_window());
  EXPECT_FALSE(b.memory());
  EXPECT_EQ(b.multiprocessors(), 0u);
  EXPECT_FALSE(b.compile_kyvhash_ahead(backend::WindowCode{18}));
  EXPECT_FALSE(b.compiles_kernel_at_load());
  const std::array<std::uint8_t, 76> header{};
  const std::array<std::uint8_t, 32> target{};
  const auto queued = b.enqueue({header, target, 0, 1, shared::ALGO_KYVHASH});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "the device is closed");
  const auto collected = b.collect();
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(), "the device is closed");
  EXPECT_EQ(b.in_flight(), 0u);
  // Abandoning with nothing in flight must be harmless and leave the count at 0.
  b.abandon();
  EXPECT_EQ(b.in_flight(), 0u);
}

TEST(ClosedBackend, NoKernelTextNamesTheAlgorithm) {
  EXPECT_EQ(backend::no_kernel_for(shared::ALGO_SHA256D), "no kernel for SHA256d");
  EXPECT_EQ(backend::no_kernel_for(shared::ALGO_SHA3), "no kernel for SHA3-256t");
}

TEST(GpuDeviceLabel, DriverNumbersAndName) {
  EXPECT_EQ(GpuDevice(GpuDevice::Cuda{"RTX 4090", 1}).label(), "CUDA #1: RTX 4090");
  // The two numbers are platform and device, in that order, and the vendor does not appear in the
  // label.
  EXPECT_EQ(GpuDevice(GpuDevice::OpenCl{"gfx1100", "AMD", 2, 0}).label(), "OpenCL 2.0: gfx1100");
  EXPECT_EQ(GpuDevice(GpuDevice::OpenCl{"gfx1100", "AMD", 2, 0}).name(), "gfx1100");
  EXPECT_TRUE(GpuDevice(GpuDevice::Cuda{"x", 0}).is_cuda());
}

TEST(CompletionChannel, MessageCloseAndLateDrop) {
  {
    // The channel is pending until something is sent, and ready() must agree with poll() on that.
    auto [sender, handle] = backend::make_completion_channel();
    EXPECT_EQ(handle.poll(), CompletionHandle::Status::pending);
    EXPECT_FALSE(handle.ready());
    sender.send();
    EXPECT_EQ(handle.poll(), CompletionHandle::Status::message);
  }
  {
    std::optional<CompletionHandle> handle;
    {
      auto [sender, h] = backend::make_completion_channel();
      // The handle is moved out of the block so that it outlives its sender, which is destroyed at
      // the closing brace without having sent anything. That is what closed means, as opposed to
      // pending.
      handle.emplace(std::move(h));
    }
    EXPECT_EQ(handle->poll(), CompletionHandle::Status::closed);
  }
  {
    // The receiver may be gone before the work ends; the message is then ignored.
    auto [sender, handle] = backend::make_completion_channel();
    {
      // The moved handle dies at the end of this block, before the worker starts, so the send
      // certainly finds no receiver.
      const auto dropped = std::move(handle);
    }
    // The lambda owns the sender and is mutable because captured values are otherwise const inside
    // it.
    std::thread worker([s = std::move(sender)]() mutable { s.send(); });
    worker.join();
  }
  {
    auto [sender, handle] = backend::make_completion_channel();
    std::thread worker([s = std::move(sender)]() mutable { s.send(); });
    // Joining first orders the send before the check, so the result does not depend on timing.
    worker.join();
    EXPECT_TRUE(handle.ready());
  }
}

}  // namespace
