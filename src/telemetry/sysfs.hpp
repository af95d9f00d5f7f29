#pragma once
// The processor temperature from the Linux kernel's sensor files: hwmon drivers of the CPU
// (coretemp, k10temp, zenpower, cpu_thermal) first, then thermal zones (x86_pkg_temp, a zone
// named after the CPU, then the ACPI zone acpitz, which is what the Windows WMI query reads).
// Plain file reads, callable from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace telemetry {

// The candidate temperature files under `sys_root` (normally "/sys"), best first: within a CPU
// hwmon driver the package or die sensor ("Package id 0", "Tdie", "Tctl") before its other
// inputs, drivers and zones in the order of their numbers.
[[nodiscard]] std::vector<std::filesystem::path> cpu_sensor_files(
    const std::filesystem::path& sys_root);

// The first candidate that reads as a valid temperature, in whole degrees Celsius.
[[nodiscard]] std::optional<std::uint32_t> read_sysfs_cpu_temperature(
    const std::filesystem::path& sys_root);

}  // namespace telemetry
