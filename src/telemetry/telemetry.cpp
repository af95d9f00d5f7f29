#include "telemetry/telemetry.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

#include "platform/cpu_sensor.hpp"
#include "platform/dynlib.hpp"
#include "telemetry/sysfs.hpp"

namespace telemetry {

namespace {

// NVML's C interface, as far as the miner calls it. Every function returns NVML_SUCCESS (0)
// or an error code; the codes are not told apart.
using NvmlReturn = int;
using NvmlDevice = struct NvmlDeviceOpaque*;
constexpr NvmlReturn NVML_SUCCESS = 0;
constexpr int NVML_TEMPERATURE_GPU = 0;
constexpr int NVML_CLOCK_SM = 1;
constexpr unsigned NVML_DEVICE_NAME_BUFFER_SIZE = 96;
constexpr unsigned NVML_DRIVER_VERSION_BUFFER_SIZE = 80;

using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using CountFn = NvmlReturn (*)(unsigned*);
using HandleByIndexFn = NvmlReturn (*)(unsigned, NvmlDevice*);
using NameFn = NvmlReturn (*)(NvmlDevice, char*, unsigned);
using TemperatureFn = NvmlReturn (*)(NvmlDevice, int, unsigned*);
using FanSpeedFn = NvmlReturn (*)(NvmlDevice, unsigned, unsigned*);
using UnsignedFn = NvmlReturn (*)(NvmlDevice, unsigned*);
using ConstraintsFn = NvmlReturn (*)(NvmlDevice, unsigned*, unsigned*);
using ClockFn = NvmlReturn (*)(NvmlDevice, int, unsigned*);
using ThrottleFn = NvmlReturn (*)(NvmlDevice, unsigned long long*);
using DriverVersionFn = NvmlReturn (*)(char*, unsigned);

double watts(unsigned milliwatts) {
  return static_cast<double>(milliwatts) / 1000.0;
}

// Calls `fn(args..., &out)` when the entry point exists; the value on success.
template <class Fn, class... Args>
std::optional<unsigned> read_unsigned(Fn fn, Args... args) {
  if (fn == nullptr) {
    return std::nullopt;
  }
  unsigned value = 0;
  if (fn(args..., &value) != NVML_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// A text NVML writes into a buffer it is told the size of; cut at the first NUL, and at the
// buffer's end should NVML not terminate it.
template <std::size_t N>
std::string text_of(const char (&buffer)[N]) {
  return std::string(buffer, ::strnlen(buffer, N));
}

}  // namespace

struct Telemetry::Api {
  platform::DynamicLibrary library;
  ShutdownFn shutdown = nullptr;
  CountFn count = nullptr;
  HandleByIndexFn handle_by_index = nullptr;
  NameFn name = nullptr;
  TemperatureFn temperature = nullptr;
  FanSpeedFn fan_speed = nullptr;
  UnsignedFn power_usage = nullptr;
  UnsignedFn enforced_limit = nullptr;
  UnsignedFn default_limit = nullptr;
  ConstraintsFn limit_constraints = nullptr;
  ClockFn clock = nullptr;
  ClockFn max_clock = nullptr;
  UnsignedFn pcie_generation = nullptr;
  UnsignedFn pcie_width = nullptr;
  ThrottleFn throttle_reasons = nullptr;
  DriverVersionFn driver_version = nullptr;

  explicit Api(platform::DynamicLibrary lib) : library(std::move(lib)) {
    shutdown = library.function<ShutdownFn>("nvmlShutdown");
    count = library.function<CountFn>("nvmlDeviceGetCount_v2");
    handle_by_index = library.function<HandleByIndexFn>("nvmlDeviceGetHandleByIndex_v2");
    name = library.function<NameFn>("nvmlDeviceGetName");
    temperature = library.function<TemperatureFn>("nvmlDeviceGetTemperature");
    fan_speed = library.function<FanSpeedFn>("nvmlDeviceGetFanSpeed_v2");
    power_usage = library.function<UnsignedFn>("nvmlDeviceGetPowerUsage");
    enforced_limit = library.function<UnsignedFn>("nvmlDeviceGetEnforcedPowerLimit");
    default_limit = library.function<UnsignedFn>("nvmlDeviceGetPowerManagementDefaultLimit");
    limit_constraints =
        library.function<ConstraintsFn>("nvmlDeviceGetPowerManagementLimitConstraints");
    clock = library.function<ClockFn>("nvmlDeviceGetClockInfo");
    max_clock = library.function<ClockFn>("nvmlDeviceGetMaxClockInfo");
    pcie_generation = library.function<UnsignedFn>("nvmlDeviceGetCurrPcieLinkGeneration");
    pcie_width = library.function<UnsignedFn>("nvmlDeviceGetCurrPcieLinkWidth");
    throttle_reasons = library.function<ThrottleFn>("nvmlDeviceGetCurrentClocksThrottleReasons");
    driver_version = library.function<DriverVersionFn>("nvmlSystemGetDriverVersion");
  }

  std::optional<NvmlDevice> device(unsigned index) const {
    if (handle_by_index == nullptr) {
      return std::nullopt;
    }
    NvmlDevice device = nullptr;
    if (handle_by_index(index, &device) != NVML_SUCCESS) {
      return std::nullopt;
    }
    return device;
  }
};

std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (const auto& [bit, name] : THROTTLE_REASONS) {
    if ((mask & bit) != 0) {
      names.emplace_back(name);
    }
  }
  return names;
}

std::optional<Telemetry> Telemetry::open() {
  return open_library(platform::nvml_library_name());
}

// Every failure, an exception of our own included, ends here as "no handle". Nothing
// process-wide is touched while loading: a fatal error of another thread meanwhile is still
// reported, and threads opening NVML at the same time cannot leave any handler behind.
std::optional<Telemetry> Telemetry::open_library(const std::string& library) {
  try {
    auto loaded = platform::DynamicLibrary::open(library);
    if (!loaded) {
      return std::nullopt;
    }
    const auto init = loaded->function<InitFn>("nvmlInit_v2");
    if (init == nullptr) {
      return std::nullopt;
    }
    // Everything that can throw comes before the initialisation, so that an initialised NVML
    // always has an owner that shuts it down.
    auto api = std::make_unique<Api>(std::move(*loaded));
    if (init() != NVML_SUCCESS) {
      return std::nullopt;
    }
    return Telemetry(std::move(api));
  } catch (...) {
    return std::nullopt;
  }
}

Telemetry::Telemetry(std::unique_ptr<Api> api) noexcept : api_(std::move(api)) {}
Telemetry::Telemetry(Telemetry&&) noexcept = default;
Telemetry& Telemetry::operator=(Telemetry&& other) noexcept {
  if (this != &other) {
    if (api_ && api_->shutdown != nullptr) {
      api_->shutdown();
    }
    api_ = std::move(other.api_);
  }
  return *this;
}

Telemetry::~Telemetry() {
  if (api_ && api_->shutdown != nullptr) {
    api_->shutdown();
  }
}

std::optional<std::uint32_t> Telemetry::device_count() const {
  return read_unsigned(api_->count);
}

std::vector<GpuReport> Telemetry::gpu_reports() const {
  std::vector<GpuReport> reports;
  const std::uint32_t count = device_count().value_or(0);
  for (std::uint32_t index = 0; index < count; ++index) {
    const auto device = api_->device(index);
    if (!device) {
      continue;
    }
    GpuReport report;
    report.index = index;
    if (api_->throttle_reasons != nullptr) {
      unsigned long long mask = 0;
      if (api_->throttle_reasons(*device, &mask) == NVML_SUCCESS) {
        report.throttle_reasons = throttle_reason_names(mask);
      }
    }
    if (api_->name != nullptr) {
      char name[NVML_DEVICE_NAME_BUFFER_SIZE + 1] = {};
      if (api_->name(*device, name, NVML_DEVICE_NAME_BUFFER_SIZE) == NVML_SUCCESS) {
        report.name = text_of(name);
      }
    }
    if (const auto mw = read_unsigned(api_->power_usage, *device)) {
      report.power_w = watts(*mw);
    }
    if (const auto mw = read_unsigned(api_->enforced_limit, *device)) {
      report.power_limit_w = watts(*mw);
    }
    if (const auto mw = read_unsigned(api_->default_limit, *device)) {
      report.default_limit_w = watts(*mw);
    }
    if (api_->limit_constraints != nullptr) {
      unsigned min_mw = 0;
      unsigned max_mw = 0;
      if (api_->limit_constraints(*device, &min_mw, &max_mw) == NVML_SUCCESS) {
        report.max_limit_w = watts(max_mw);
      }
    }
    report.sm_clock_mhz = read_unsigned(api_->clock, *device, NVML_CLOCK_SM);
    report.max_sm_clock_mhz = read_unsigned(api_->max_clock, *device, NVML_CLOCK_SM);
    const auto generation = read_unsigned(api_->pcie_generation, *device);
    const auto width = read_unsigned(api_->pcie_width, *device);
    if (generation && width) {
      report.pcie = PcieLink{*generation, *width};
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

GpuSummary Telemetry::gpu_summary() const {
  GpuSummary summary;
  const auto device = api_->device(0);
  if (!device) {
    return summary;
  }
  summary.temperature_c = read_unsigned(api_->temperature, *device, NVML_TEMPERATURE_GPU);
  summary.fan_pct = read_unsigned(api_->fan_speed, *device, 0U);
  if (const auto mw = read_unsigned(api_->power_usage, *device)) {
    summary.power_w = watts(*mw);
  }
  return summary;
}

std::optional<std::string> Telemetry::driver_version() const {
  if (api_->driver_version == nullptr) {
    return std::nullopt;
  }
  char version[NVML_DRIVER_VERSION_BUFFER_SIZE + 1] = {};
  if (api_->driver_version(version, NVML_DRIVER_VERSION_BUFFER_SIZE) != NVML_SUCCESS) {
    return std::nullopt;
  }
  return text_of(version);
}

// --- processor temperature ------------------------------------------------------------------

CpuTempCache CPU_TEMP;

std::optional<std::uint32_t> CpuTempCache::get(Clock::time_point now, const Reader& read) {
  std::lock_guard lock(mutex_);
  if (last_read_) {
    const bool due = now >= *last_read_ && std::chrono::duration_cast<std::chrono::seconds>(
                                               now - *last_read_) >= std::chrono::seconds(60);
    if (!supported_ || !due) {
      return value_;
    }
  }
  std::optional<std::uint32_t> value;
  try {
    value = read();
  } catch (...) {
    value.reset();  // a reader that throws is a failed attempt like any other
  }
  if (!value && !last_read_) {
    supported_ = false;
  }
  last_read_ = now;
  value_ = value;
  return value_;
}

bool CpuTempCache::supported() const {
  std::lock_guard lock(mutex_);
  return supported_;
}

std::optional<std::uint32_t> cpu_temperature() {
  return CPU_TEMP.get(CpuTempCache::Clock::now(), read_cpu_temperature_once);
}

std::optional<std::uint32_t> read_cpu_temperature_once() {
  if (const auto root = platform::sysfs_root()) {
    return read_sysfs_cpu_temperature(*root);
  }
  const auto output = platform::query_wmi_cpu_temperature(CPU_SENSOR_TIME_LIMIT);
  if (!output) {
    return std::nullopt;
  }
  return celsius_from_wmi_output(*output);
}

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint32_t> valid_celsius(double celsius) {
  if (!(celsius >= 0.0 && celsius < 150.0)) {
    return std::nullopt;  // also NaN
  }
  return static_cast<std::uint32_t>(std::lround(celsius));
}

}  // namespace

std::optional<std::uint32_t> celsius_from_wmi_output(std::string_view output) {
  const std::string_view text = trim(output);
  if (text.empty()) {
    return std::nullopt;
  }
  double tenths_kelvin = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tenths_kelvin,
                                         std::chars_format::general);
  if (ec != std::errc{} || end != text.data() + text.size() || !(tenths_kelvin > 0.0)) {
    return std::nullopt;
  }
  return valid_celsius(tenths_kelvin / 10.0 - 273.15);
}

std::optional<std::uint32_t> celsius_from_millidegrees(std::string_view text) {
  const std::string_view digits = trim(text);
  if (digits.empty()) {
    return std::nullopt;
  }
  long long millidegrees = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), millidegrees);
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return valid_celsius(static_cast<double>(millidegrees) / 1000.0);
}

}  // namespace telemetry
