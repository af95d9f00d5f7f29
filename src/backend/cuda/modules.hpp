#pragma once
// The CUDA kernels the miner carries (built by backend/kernels/cuda/pipeline.py): one PTX module
// per window code the cards can mine, the build-only module of the row builder, and machine code
// for the common architectures, each image one raw deflate stream. All of it is immutable static
// data: any thread may read it at any time without locking.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tuning/window_code.hpp"

namespace backend::cuda {

// One PTX module: its window code, its stem (named for what it builds: kyvhash_w21x4 for window
// 22) and its text, without a terminating NUL (the loader appends one when it hands the text to
// the driver).
struct PtxModule {
  std::uint64_t code;
  std::string_view stem;
  std::string_view text;
};

// One machine-code image: the module's stem, the architecture it was built for (major * 10 +
// minor) and the image compressed as raw deflate (no zlib or gzip header).
struct SassModule {
  std::string_view name;
  std::uint32_t sm;
  std::span<const std::uint8_t> data;
};

// The stack frame of one entry point of one machine-code image, in bytes a thread, as the
// build's assembler reported it: the local memory the driver reserves for every thread the card
// can hold once that entry point is launched.
struct LocalFrame {
  std::string_view stem;
  std::uint32_t sm;
  std::string_view entry;
  std::uint32_t bytes;
};

// The window codes 16, 18, 19, 20, 22, 24, 117, 120, 122, 124 in this order.
extern const std::span<const PtxModule> PTX_TABLE;
// The build-only module: `kyvhash_build_row` alone.
extern const std::string_view BUILD_PTX;
// The stems kyvhash_w16, _w18, _w19, _w20, _w21x4, _w23x3, kyvhash_build, kyvhash_s17, _s20,
// _s22, _s24 in this order, each for its architectures in ascending order. Empty in a build
// without ptxas.
extern const std::span<const SassModule> SASS_TABLE;
// Every entry point of every image of SASS_TABLE. Empty in a build without ptxas.
extern const std::span<const LocalFrame> FRAME_TABLE;

// The PTX text of a window code, or "no KYVHash kernel for window {}" with the code's name.
[[nodiscard]] std::expected<std::string_view, std::string> kyvhash_ptx(tuning::WindowCode code);

// The module stem of a window code: that of its module in PTX_TABLE ("kyvhash_w21x4" for 22),
// else the window's own name ("kyvhash_w17" below 100, "kyvhash_s23" for 123). The build-only
// module's stem is BUILD_STEM.
[[nodiscard]] std::string kyvhash_stem(tuning::WindowCode code);
inline constexpr std::string_view BUILD_STEM = "kyvhash_build";

// The machine code a card of `compute_capability` (major * 10 + minor) can load for `stem`: the
// row of the highest architecture of the card's major version that is not above the card's.
// None when there is no such row; the caller then loads the PTX text. Only chooses: neither
// inflates nor loads.
[[nodiscard]] std::optional<SassModule> pick_sass(std::string_view stem,
                                                  std::uint32_t compute_capability);

// The frame of `stem`'s entry point `entry` that a card of `compute_capability` will run, from
// FRAME_TABLE: that of the image pick_sass chooses; for a card that compiles the PTX text, the
// largest of the stem's images (the driver's own compile is known only once it loaded). None
// when the build has no image of the stem with that entry point.
[[nodiscard]] std::optional<std::uint32_t> expected_frame(std::string_view stem,
                                                          std::string_view entry,
                                                          std::uint32_t compute_capability);

}  // namespace backend::cuda
