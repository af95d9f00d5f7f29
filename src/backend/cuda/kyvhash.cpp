// The KYVHash side of CudaBackend as far as this build has it: no kernel module is embedded
// yet, so a preparation drops what it held and fails, and no launch can be queued. The module
// loading, the tables on the card and the launches replace this file.
#include "backend/cuda/cuda.hpp"
#include "tuning/tuning.hpp"

namespace backend::cuda {

std::expected<std::chrono::nanoseconds, std::string> CudaBackend::prepare_kyvhash(
    WindowCode window) {
  abandon();
  kernel_.reset();
  return std::unexpected("no KYVHash kernel for window " + tuning::name(window));
}

std::expected<void, std::string> CudaBackend::enqueue(const Launch& launch) {
  if (auto refused = check_launch(launch, in_flight_.size()); !refused) {
    return refused;
  }
  return std::unexpected(std::string("KYVHash kernel not loaded"));
}

std::expected<Collected, std::string> CudaBackend::collect() {
  return std::unexpected(std::string(NO_LAUNCH));
}

void CudaBackend::abandon() {
  if (ctx_->bind()) {
    (void)ctx_->cuda().stream_synchronize(stream_.handle);
  }
  for (auto& slot : slots_) {
    slot.header_cache.reset();
    slot.target_cache.reset();
  }
  in_flight_.clear();
}

}  // namespace backend::cuda
