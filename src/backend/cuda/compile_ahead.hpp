#pragma once
// Compiling a window's PTX ahead on a CUDA card: the body of the detached thread "jit-{ordinal}"
// that CudaBackend::compile_kyvhash_ahead starts. The thread loads the PTX text in a context of
// its own, so the driver compiles it into its cache, and throws module and context away; a later
// preparation of the window then loads without the long compile.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "backend/backend.hpp"
#include "backend/completion.hpp"
#include "backend/cuda/cuda.hpp"

namespace backend::cuda {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Compiles `window`'s PTX on card `ordinal` in a new context (flags 0). Reports to `output`: the
// error line "[gpu] {label}: compiling the KYVHash kernel ahead failed: {}" with "no KYVHash
// kernel for window {}", "context: {}" or "could not load the KYVHash kernel (window {}): {}"; on
// success, when it took more than 3 s, the text line "[gpu] {label}: KYVHash kernel (window {})
// compiled ahead in {} s", the seconds in their shortest round-trip form. Sends one message on
// `done` when it ends, whatever ends it. `now` is the clock (tests inject one).
void run_compile_ahead(const Cuda& cuda, CompletionSender done, shared::Output& output,
                       const std::string& label, std::size_t ordinal, WindowCode window,
                       const SteadyClock& now = std::chrono::steady_clock::now);

// The seconds of a compile line: whole seconds plus nanoseconds / 10^9 as a double, shortest form.
[[nodiscard]] std::string compile_seconds(std::chrono::nanoseconds elapsed);

}  // namespace backend::cuda
