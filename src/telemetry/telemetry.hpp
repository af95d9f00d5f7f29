#pragma once
// What the miner reports about the hardware: NVIDIA cards through the NVIDIA management library
// (NVML), loaded at run time, and the processor's temperature from the platform's sensor. Every
// reading is optional: a missing library, a card that refuses a query or a machine without a
// sensor gives absent values, never an error message.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telemetry {

// NVML's clock throttle reason bits and their names, in the order a report lists them.
inline constexpr std::array<std::pair<std::uint64_t, std::string_view>, 8> THROTTLE_REASONS = {{
    {0x4, "power limit"},
    {0x80, "power brake"},
    {0x20, "temperature"},
    {0x40, "temperature (hardware)"},
    {0x8, "hardware slowdown"},
    {0x2, "application clocks"},
    {0x10, "sync boost"},
    {0x1, "idle"},
}};

// The names of the bits set in `mask`, in THROTTLE_REASONS order; unnamed bits are left out.
[[nodiscard]] std::vector<std::string> throttle_reason_names(std::uint64_t mask);

struct PcieLink {
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  friend bool operator==(const PcieLink&, const PcieLink&) = default;
};

// The readings of one card, built fresh each time and owned by the caller.
struct GpuReport {
  std::optional<double> power_w;          // power draw
  std::optional<double> power_limit_w;    // enforced limit
  std::optional<double> default_limit_w;  // power management default limit
  std::optional<double> max_limit_w;      // maximum of the limit constraints
  std::string name;                       // empty when NVML refuses it
  std::vector<std::string> throttle_reasons;
  std::optional<std::uint32_t> sm_clock_mhz;
  std::optional<std::uint32_t> max_sm_clock_mhz;
  std::optional<PcieLink> pcie;  // only when both generation and width were read
  std::uint32_t index = 0;       // NVML device index
};

// Device 0's readings for the statistics line.
struct GpuSummary {
  std::optional<std::uint32_t> temperature_c;
  std::optional<std::uint32_t> fan_pct;
  std::optional<double> power_w;
};

// One open NVML: the loaded library and its initialisation; destruction shuts NVML down and
// unloads it. Move-only (a moved-from handle may only be assigned to or destroyed); used by one
// thread at a time (NVML itself may be open on several threads at once, each with its own
// handle).
class Telemetry {
 public:
  // Loads NVML under the platform's name (platform::nvml_library_name) and initialises it;
  // nothing on any failure, and nothing is printed either way.
  [[nodiscard]] static std::optional<Telemetry> open();
  // The same for a library named or found at `library` (tests load a scripted stand-in).
  [[nodiscard]] static std::optional<Telemetry> open_library(const std::string& library);

  Telemetry(Telemetry&&) noexcept;
  Telemetry& operator=(Telemetry&&) noexcept;
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;
  ~Telemetry();

  // NVML's device count; nothing when the query fails.
  [[nodiscard]] std::optional<std::uint32_t> device_count() const;

  // One report per device index 0 .. count-1 that NVML can open, in index order; empty when
  // the count fails.
  [[nodiscard]] std::vector<GpuReport> gpu_reports() const;

  // Temperature, fan 0 speed and power draw of device 0, each absent on its own failure.
  [[nodiscard]] GpuSummary gpu_summary() const;

  // NVML's system driver version text; nothing when the query fails.
  [[nodiscard]] std::optional<std::string> driver_version() const;

 private:
  struct Api;  // the loaded library and its entry points (telemetry.cpp)
  explicit Telemetry(std::unique_ptr<Api> api) noexcept;
  std::unique_ptr<Api> api_;
};

// --- processor temperature ------------------------------------------------------------------

// The process's cache of the processor temperature: at most one sensor attempt a minute, and
// none after a failed first attempt. All members may be called from any thread; the lock is
// held for a whole attempt (which may take seconds on Windows).
class CpuTempCache {
 public:
  using Clock = std::chrono::steady_clock;
  // One attempt at the sensor: whole degrees Celsius, or nothing.
  using Reader = std::function<std::optional<std::uint32_t>()>;

  // The cached value, after an attempt through `read` when one is due at `now`: always when
  // none was made yet, else only while supported and when the last one is at least 60 whole
  // seconds old. A failed first attempt turns reading off for good; a later failed one leaves
  // the value absent until the next successful one.
  [[nodiscard]] std::optional<std::uint32_t> get(Clock::time_point now, const Reader& read);

  // For tests and diagnostics.
  [[nodiscard]] bool supported() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> value_;
  std::optional<Clock::time_point> last_read_;
  bool supported_ = true;
};

// The one cache of the process.
extern CpuTempCache CPU_TEMP;

// How long one sensor attempt may take before it counts as failed.
inline constexpr std::chrono::seconds CPU_SENSOR_TIME_LIMIT{10};

// The processor temperature in whole degrees Celsius through CPU_TEMP, or nothing.
[[nodiscard]] std::optional<std::uint32_t> cpu_temperature();

// One uncached attempt: the kernel's sensor files where the system has them (Linux), else the
// WMI query (Windows), ended after CPU_SENSOR_TIME_LIMIT.
[[nodiscard]] std::optional<std::uint32_t> read_cpu_temperature_once();

// The WMI query's output: a decimal number of tenths of a kelvin, white space around it
// allowed; valid when positive and 0 <= Celsius < 150, then rounded (halves away from zero).
[[nodiscard]] std::optional<std::uint32_t> celsius_from_wmi_output(std::string_view output);

// A sysfs temperature file's contents: whole millidegrees Celsius, the same validity rule.
[[nodiscard]] std::optional<std::uint32_t> celsius_from_millidegrees(std::string_view text);

}  // namespace telemetry
