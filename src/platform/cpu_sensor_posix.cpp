// POSIX form of the processor sensor: the kernel's sysfs, no WMI.
#include "platform/cpu_sensor.hpp"

namespace platform {

std::optional<std::string> sysfs_root() {
  return std::string("/sys");
}

std::optional<std::string> query_wmi_cpu_temperature(std::chrono::milliseconds /*time_limit*/) {
  return std::nullopt;
}

}  // namespace platform
