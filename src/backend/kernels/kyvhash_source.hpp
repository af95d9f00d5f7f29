// The GPU kernel text as the miner carries it.
#pragma once

#include <string_view>

namespace backend::kernels {

// The whole text of kyvhash.cl with its parts, dialect layer, table layout and generated
// sections inlined: one self-contained OpenCL C / CUDA source, ASCII, without a terminating NUL
// in the view (the storage behind it has one). The OpenCL backend builds it with only
// "-DKYV_WINDOW=n" (n from 2 to 20); every other option keeps its default. The text is a
// constant of the program: any thread may call this at any time, and the view stays valid for
// the life of the process.
[[nodiscard]] std::string_view kyvhash_source() noexcept;

}  // namespace backend::kernels
