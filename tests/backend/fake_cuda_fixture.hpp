#pragma once
// Tests over the scripted CUDA driver of tests/backend/fake_cuda: the library is opened once by
// path for its script entries (configure, counters, call counts), then by the backend's loader
// as the driver itself. Define KYV_FAKE_CUDA as its path.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "backend/cuda/cuda.hpp"
#include "platform/dynlib.hpp"
#include "shared/output.hpp"

#ifndef KYV_FAKE_CUDA
#error "KYV_FAKE_CUDA must name the scripted CUDA driver"
#endif

class FakeCudaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = platform::DynamicLibrary::open(KYV_FAKE_CUDA);
    ASSERT_TRUE(lib) << lib.error();
    script_.emplace(std::move(*lib));
    configure_ = script_->function<void (*)(const char*)>("fake_cuda_configure");
    count_ = script_->function<long (*)(const char*)>("fake_cuda_count");
    calls_ = script_->function<unsigned (*)(const char*)>("fake_cuda_calls");
    thread_ = script_->function<const char* (*)(const char*)>("fake_cuda_thread");
    ASSERT_TRUE(configure_ && count_ && calls_ && thread_);
    auto cuda = backend::cuda_sys::load({KYV_FAKE_CUDA});
    ASSERT_TRUE(cuda) << cuda.error();
    cuda_.emplace(std::move(*cuda));
  }

  // Replaces the driver's script (and empties its call log).
  void configure(const std::string& spec) { configure_(spec.c_str()); }
  // A counter of the script ("module_load", "launch.kyvhash_scan", ...).
  long count(const std::string& key) { return count_(key.c_str()); }
  // How often the driver's entry point `entry` was called.
  unsigned calls(const char* entry) { return calls_(entry); }
  // The name of the thread that called `entry` last ("" where the system gives none).
  std::string thread(const char* entry) { return thread_(entry); }

  // A backend on one card of compute capability `cc` (86 is 8.6) named "Card"; `extra` adds
  // script entries. It reports to the process's standard output and error, in JSON mode with
  // `json`.
  std::unique_ptr<backend::cuda::CudaBackend> open(int cc, const std::string& extra = "",
                                                   bool json = false) {
    configure("devices=1;name.0=Card;attr.0.75=" + std::to_string(cc / 10) +
              ";attr.0.76=" + std::to_string(cc % 10) + ";" + extra);
    auto opened = backend::cuda::CudaBackend::create(*cuda_, 0, shared::process_output(json));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  std::optional<platform::DynamicLibrary> script_;
  std::optional<backend::cuda_sys::Cuda> cuda_;

 private:
  void (*configure_)(const char*) = nullptr;
  long (*count_)(const char*) = nullptr;
  unsigned (*calls_)(const char*) = nullptr;
  const char* (*thread_)(const char*) = nullptr;
};
