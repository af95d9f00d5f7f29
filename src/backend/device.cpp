// Display forms of a detected GPU.
#include "backend/device.hpp"

namespace backend {

const std::string& GpuDevice::name() const noexcept {
  return std::visit([](const auto& d) -> const std::string& { return d.name; }, kind);
}

std::string GpuDevice::label() const {
  if (const auto* cuda = std::get_if<Cuda>(&kind)) {
    return "CUDA #" + std::to_string(cuda->ordinal) + ": " + cuda->name;
  }
  const auto& cl = std::get<OpenCl>(kind);
  return "OpenCL " + std::to_string(cl.platform) + "." + std::to_string(cl.device) + ": " + cl.name;
}

}  // namespace backend
