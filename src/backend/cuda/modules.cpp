#include "backend/cuda/modules.hpp"

#include <algorithm>

#include "tuning/window_code.hpp"

namespace backend::cuda {

std::expected<std::string_view, std::string> kyvhash_ptx(tuning::WindowCode code) {
  for (const PtxModule& module : PTX_TABLE) {
    if (module.code == code.code()) {
      return module.text;
    }
  }
  return std::unexpected("no KYVHash kernel for window " + tuning::name(code));
}

std::string kyvhash_stem(tuning::WindowCode code) {
  for (const PtxModule& module : PTX_TABLE) {
    if (module.code == code.code()) {
      return std::string(module.stem);
    }
  }
  if (!code.signed_digits()) {
    return "kyvhash_w" + std::to_string(code.bits());
  }
  return "kyvhash_" + tuning::name(code);
}

std::optional<SassModule> pick_sass(std::string_view stem, std::uint32_t compute_capability) {
  std::optional<SassModule> best;
  for (const SassModule& row : SASS_TABLE) {
    if (row.name == stem && row.sm <= compute_capability &&
        row.sm / 10 == compute_capability / 10 && (!best || row.sm >= best->sm)) {
      best = row;
    }
  }
  return best;
}

std::optional<std::uint32_t> expected_frame(std::string_view stem, std::string_view entry,
                                            std::uint32_t compute_capability) {
  const std::optional<SassModule> image = pick_sass(stem, compute_capability);
  std::optional<std::uint32_t> frame;
  for (const LocalFrame& row : FRAME_TABLE) {
    if (row.stem == stem && row.entry == entry && (!image || row.sm == image->sm)) {
      frame = std::max(frame.value_or(0), row.bytes);
    }
  }
  return frame;
}

}  // namespace backend::cuda
