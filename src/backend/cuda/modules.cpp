#include "backend/cuda/modules.hpp"

#include "tuning/tuning.hpp"

namespace backend::cuda {

std::expected<std::string_view, std::string> kyvhash_ptx(std::uint32_t code) {
  for (const PtxModule& module : PTX_TABLE) {
    if (module.code == code) {
      return module.text;
    }
  }
  return std::unexpected("no KYVHash kernel for window " + tuning::name(code));
}

std::string kyvhash_stem(std::uint32_t code) {
  if (!tuning::shape(code).signed_digits) {
    return "kyvhash_w" + std::to_string(code);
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

}  // namespace backend::cuda
