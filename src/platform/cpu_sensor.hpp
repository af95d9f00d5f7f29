#pragma once
// Where the system reports the processor's temperature: through the kernel's sysfs files on
// Linux, through a WMI query run by Windows PowerShell on Windows. A POSIX form lives in
// cpu_sensor_posix.cpp, a Win32 form in cpu_sensor_win.cpp. Callable from any thread.

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// The root of the kernel's sysfs ("/sys") where the system has one; nothing on Windows.
[[nodiscard]] std::optional<std::string> sysfs_root();

// Runs Windows PowerShell (from the system folder, not from any search path) without a
// console window, with "-NoProfile -NonInteractive -Command" and the WMI thermal-zone query,
// and returns its standard output (at most 4 KiB kept; standard error is discarded, the exit
// code ignored). Nothing when it cannot start or does not finish within `time_limit`, in which
// case it is terminated. Always nothing on POSIX systems.
[[nodiscard]] std::optional<std::string> query_wmi_cpu_temperature(
    std::chrono::milliseconds time_limit);

}  // namespace platform
