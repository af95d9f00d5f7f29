// The KYVHash side of OpenClBackend as far as this build has it: no program can be built yet,
// so a preparation drops what it held and fails, and no launch can be queued. The program build,
// the host tables and the launches replace this file.
#include "backend/opencl/opencl.hpp"

namespace backend::opencl {

namespace {
constexpr std::string_view NOT_BUILT = "KYVHash program not built";
}

std::expected<std::chrono::nanoseconds, std::string> OpenClBackend::prepare_kyvhash(
    WindowCode window) {
  abandon();
  program_.reset();
  if (window < 2 || window > 20) {
    return std::unexpected("window " + std::to_string(window) + " is for CUDA cards only");
  }
  return std::unexpected(std::string(NOT_BUILT));
}

std::expected<void, std::string> OpenClBackend::enqueue(const Launch& launch) {
  if (auto refused = check_launch(launch, pending_.size()); !refused) {
    return refused;
  }
  return std::unexpected(std::string(NOT_BUILT));
}

std::expected<Collected, std::string> OpenClBackend::collect() {
  return std::unexpected(std::string(NO_LAUNCH));
}

void OpenClBackend::abandon() {
  if (queue_ && cl_ != nullptr) {
    (void)cl_->finish(queue_.get());
  }
  for (auto& slot : slots_) {
    slot.kernel_event.reset();
    slot.read_event.reset();
    slot.header_sent.reset();
    slot.target_sent.reset();
  }
  pending_.clear();
}

}  // namespace backend::opencl
