// The interface's default answers and the Closed placeholder.
#include "backend/backend.hpp"

#include "tuning/tuning.hpp"

namespace backend {

std::string no_kernel_for(shared::Algo algo) {
  return "no kernel for " + std::string(shared::algo_name(algo));
}

std::expected<void, std::string> check_launch(const Launch& launch, std::size_t in_flight) {
  if (launch.count == 0) {
    return std::unexpected(std::string(ZERO_LAUNCH));
  }
  if (in_flight >= MAX_IN_FLIGHT) {
    return std::unexpected(std::string(TOO_MANY_LAUNCHES));
  }
  if (launch.algo != shared::ALGO_KYVHASH) {
    return std::unexpected(no_kernel_for(launch.algo));
  }
  return {};
}

std::expected<std::chrono::nanoseconds, std::string> MiningBackend::prepare_kyvhash(
    WindowCode /*window*/) {
  return std::unexpected(std::string(NO_KYVHASH_KERNEL));
}

std::optional<WindowCode> MiningBackend::kyvhash_window() const {
  return std::nullopt;
}

std::optional<Memory> MiningBackend::memory() const {
  return std::nullopt;
}

std::uint32_t MiningBackend::multiprocessors() const {
  return 0;
}

std::uint64_t MiningBackend::local_memory(WindowCode /*window*/) const {
  return 0;
}

std::optional<std::uint64_t> MiningBackend::table_bytes(WindowCode window) const {
  return tuning::table_bytes(window);
}

std::optional<CompletionHandle> MiningBackend::compile_kyvhash_ahead(WindowCode /*window*/) {
  return std::nullopt;
}

bool MiningBackend::compiles_kernel_at_load() const {
  return false;
}

std::uint32_t MiningBackend::launch_granule(shared::Algo /*algo*/) const {
  return 1;
}

std::expected<void, std::string> Closed::enqueue(const Launch& /*launch*/) {
  return std::unexpected(std::string(DEVICE_CLOSED));
}

std::expected<Collected, std::string> Closed::collect() {
  return std::unexpected(std::string(DEVICE_CLOSED));
}

}  // namespace backend
