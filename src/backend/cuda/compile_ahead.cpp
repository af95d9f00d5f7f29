#include "backend/cuda/compile_ahead.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "backend/cuda/modules.hpp"
#include "platform/process.hpp"
#include "shared/output.hpp"
#include "tuning/tuning.hpp"

namespace backend::cuda {

namespace {

// Sends the completion message when the thread's work ends, however it ends.
struct Over {
  CompletionSender sender;
  ~Over() { sender.send(); }
};

constexpr std::chrono::seconds QUIET_LIMIT{3};

}  // namespace

std::string compile_seconds(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  std::array<char, 64> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), seconds);
  return std::string(text.data(), written.ptr);
}

void run_compile_ahead(const Cuda& cuda, CompletionSender done, shared::Output& output,
                       const std::string& label, std::size_t ordinal, WindowCode window,
                       const SteadyClock& now) {
  Over over{std::move(done)};
  const auto start = now();
  const auto failed = [&output, &label](const std::string& why) {
    output.error("[gpu] " + label + ": compiling the KYVHash kernel ahead failed: " + why);
  };
  const auto ptx = kyvhash_ptx(window);
  if (!ptx) {
    failed(ptx.error());
    return;
  }
  CUdevice device = 0;
  if (const CUresult rc = cuda.device_get(&device, static_cast<int>(ordinal)); rc != CUDA_SUCCESS) {
    failed("context: " + driver_error(cuda, rc));
    return;
  }
  CUcontext ctx = nullptr;
  if (const CUresult rc = cuda.ctx_create(&ctx, nullptr, 0, 0, device); rc != CUDA_SUCCESS) {
    failed("context: " + driver_error(cuda, rc));
    return;
  }
  const std::string text(*ptx);  // the driver reads up to the NUL
  CUmodule module = nullptr;
  const CUresult loaded = cuda.module_load_data(&module, text.c_str());
  if (loaded == CUDA_SUCCESS) {
    (void)cuda.module_unload(module);
  }
  (void)cuda.ctx_destroy(ctx);
  if (loaded != CUDA_SUCCESS) {
    failed("could not load the KYVHash kernel (window " + tuning::name(window) +
           "): " + driver_error(cuda, loaded));
    return;
  }
  const auto end = now();
  const auto elapsed = end > start
                           ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                           : std::chrono::nanoseconds{0};
  if (elapsed > QUIET_LIMIT) {
    output.line("[gpu] " + label + ": KYVHash kernel (window " + tuning::name(window) +
                ") compiled ahead in " + compile_seconds(elapsed) + " s");
  }
}

std::optional<CompletionHandle> CudaBackend::compile_kyvhash_ahead(WindowCode window) {
  if (pick_sass(kyvhash_stem(window), compute_capability_)) {
    return std::nullopt;  // the machine code loads without a compile
  }
  auto [sender, handle] = make_completion_channel();
  const Cuda* cuda = &ctx_->cuda();
  // The thread holds the output, since it may outlive the backend.
  auto body = [cuda, sender = std::make_shared<CompletionSender>(std::move(sender)),
               output = output_, label = name(), ordinal = ordinal_, window]() mutable {
    run_compile_ahead(*cuda, std::move(*sender), *output, label, ordinal, window);
  };
  if (auto started = platform::start_thread("jit-" + std::to_string(ordinal_), std::move(body));
      !started) {
    output_->error("[gpu] could not start the KYVHash compile thread: " + started.error());
    return std::nullopt;
  }
  return std::move(handle);
}

}  // namespace backend::cuda
