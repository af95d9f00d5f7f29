#pragma once
// Where the system reports the processor's temperature: through the kernel's sysfs files on
// Linux, through a WMI query run by Windows PowerShell on Windows. A POSIX form lives in
// cpu_sensor_posix.cpp, a Win32 form in cpu_sensor_win.cpp. Callable from any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The root of the kernel's sysfs ("/sys") where the system has one; nothing on Windows.
[[nodiscard]] std::optional<std::string> sysfs_root();

// Runs Windows PowerShell of the system folder through run_for_output with
// "-NoProfile -NonInteractive -Command" and the WMI thermal-zone query and returns its output;
// nothing when it cannot run or does not finish within `time_limit`. Always nothing on POSIX
// systems.
[[nodiscard]] std::optional<std::string> query_wmi_cpu_temperature(
    std::chrono::milliseconds time_limit);

// Runs `program` (a full path, never searched for) with `arguments`, without a console window,
// standard input from and standard error to the null device, and returns its standard output,
// of which at most `max_output` bytes are kept (the rest is read and dropped). Nothing when it
// cannot be started or has not ended within `time_limit`; it is then killed. Its exit status
// is not looked at. No other file or handle of the miner reaches it. Callable from any thread.
[[nodiscard]] std::optional<std::string> run_for_output(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        std::chrono::milliseconds time_limit,
                                                        std::size_t max_output = 4096);

}  // namespace platform
