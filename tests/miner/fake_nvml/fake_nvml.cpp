// A stand-in for the NVIDIA management library: exports the NVML functions the miner calls and
// answers them from a script the test writes through the fake_nvml_* functions (the test loads
// this same library a second time to reach them; the loader hands out the one copy, so the
// script is shared). A value that was never scripted makes its query fail.
//
// Built three times: complete, without the power limit queries (FAKE_NVML_WITHOUT_LIMITS), and
// without nvmlInit_v2 (FAKE_NVML_WITHOUT_INIT).
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr int SUCCESS = 0;
constexpr int ERROR_INVALID_ARGUMENT = 2;
constexpr int ERROR_NOT_SUPPORTED = 3;
constexpr int ERROR_INSUFFICIENT_SIZE = 7;
constexpr int ERROR_UNINITIALIZED = 1;
constexpr unsigned MAX_DEVICES = 16;

struct Device {
  unsigned index;
};
Device devices[MAX_DEVICES] = {{0}, {1}, {2},  {3},  {4},  {5},  {6},  {7},
                               {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};

std::mutex mutex;
std::map<std::string, unsigned long long> values;
std::map<std::string, std::string> texts;
std::map<std::string, int> failures;  // key -> return code
std::map<std::string, unsigned> calls;
int initialised = 0;  // NVML counts its initialisations

void count_call(const char* function) {
  ++calls[function];
}

// The scripted result of `key`: its failure code, or SUCCESS with the value, or NOT_SUPPORTED.
int lookup(const std::string& key, unsigned long long* value) {
  if (const auto f = failures.find(key); f != failures.end()) {
    return f->second;
  }
  const auto v = values.find(key);
  if (v == values.end()) {
    return ERROR_NOT_SUPPORTED;
  }
  *value = v->second;
  return SUCCESS;
}

std::string device_key(const char* what, const Device* device) {
  return std::string(what) + "." + std::to_string(device->index);
}

int device_unsigned(const char* function, const char* what, Device* device, unsigned* out) {
  std::lock_guard lock(mutex);
  count_call(function);
  if (initialised == 0) {
    return ERROR_UNINITIALIZED;
  }
  if (device == nullptr || out == nullptr) {
    return ERROR_INVALID_ARGUMENT;
  }
  unsigned long long value = 0;
  const int rc = lookup(device_key(what, device), &value);
  if (rc == SUCCESS) {
    *out = static_cast<unsigned>(value);
  }
  return rc;
}

int copy_text(const std::string& key, char* buffer, unsigned length) {
  if (const auto f = failures.find(key); f != failures.end()) {
    return f->second;
  }
  const auto t = texts.find(key);
  if (t == texts.end()) {
    return ERROR_NOT_SUPPORTED;
  }
  if (buffer == nullptr || t->second.size() + 1 > length) {
    return ERROR_INSUFFICIENT_SIZE;
  }
  std::memcpy(buffer, t->second.c_str(), t->second.size() + 1);
  return SUCCESS;
}

}  // namespace

extern "C" {

// --- the script ---------------------------------------------------------------------------

void fake_nvml_reset() {
  std::lock_guard lock(mutex);
  values.clear();
  texts.clear();
  failures.clear();
  calls.clear();
}

// Keys: "count", then per device i: "handle.i" (only as a failure), "temperature.i",
// "fan.i", "power.i", "limit.i", "default_limit.i", "max_limit.i", "clock.i", "max_clock.i",
// "pcie_gen.i", "pcie_width.i", "throttle.i"; texts "name.i" and "driver"; "init" (failure).
void fake_nvml_set(const char* key, unsigned long long value) {
  std::lock_guard lock(mutex);
  values[key] = value;
  failures.erase(key);
}

void fake_nvml_set_text(const char* key, const char* text) {
  std::lock_guard lock(mutex);
  texts[key] = text;
  failures.erase(key);
}

void fake_nvml_fail(const char* key, int code) {
  std::lock_guard lock(mutex);
  failures[key] = code;
}

unsigned fake_nvml_calls(const char* function) {
  std::lock_guard lock(mutex);
  const auto c = calls.find(function);
  return c == calls.end() ? 0 : c->second;
}

int fake_nvml_initialised() {
  std::lock_guard lock(mutex);
  return initialised;
}

// --- NVML ----------------------------------------------------------------------------------

#ifndef FAKE_NVML_WITHOUT_INIT
int nvmlInit_v2() {
  std::lock_guard lock(mutex);
  count_call("nvmlInit_v2");
  if (const auto f = failures.find("init"); f != failures.end()) {
    return f->second;
  }
  ++initialised;
  return SUCCESS;
}
#endif

int nvmlShutdown() {
  std::lock_guard lock(mutex);
  count_call("nvmlShutdown");
  if (initialised == 0) {
    return ERROR_UNINITIALIZED;
  }
  --initialised;
  return SUCCESS;
}

int nvmlDeviceGetCount_v2(unsigned* count) {
  std::lock_guard lock(mutex);
  count_call("nvmlDeviceGetCount_v2");
  if (initialised == 0) {
    return ERROR_UNINITIALIZED;
  }
  unsigned long long value = 0;
  const int rc = lookup("count", &value);
  if (rc == SUCCESS) {
    *count = static_cast<unsigned>(value);
  }
  return rc;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned index, Device** device) {
  std::lock_guard lock(mutex);
  count_call("nvmlDeviceGetHandleByIndex_v2");
  if (initialised == 0) {
    return ERROR_UNINITIALIZED;
  }
  if (index >= MAX_DEVICES || device == nullptr) {
    return ERROR_INVALID_ARGUMENT;
  }
  if (const auto f = failures.find("handle." + std::to_string(index)); f != failures.end()) {
    return f->second;
  }
  *device = &devices[index];
  return SUCCESS;
}

int nvmlDeviceGetName(Device* device, char* name, unsigned length) {
  std::lock_guard lock(mutex);
  count_call("nvmlDeviceGetName");
  if (device == nullptr) {
    return ERROR_INVALID_ARGUMENT;
  }
  return copy_text(device_key("name", device), name, length);
}

int nvmlDeviceGetTemperature(Device* device, int sensor, unsigned* temperature) {
  if (sensor != 0) {  // NVML_TEMPERATURE_GPU
    return ERROR_INVALID_ARGUMENT;
  }
  return device_unsigned("nvmlDeviceGetTemperature", "temperature", device, temperature);
}

int nvmlDeviceGetFanSpeed_v2(Device* device, unsigned fan, unsigned* speed) {
  if (fan != 0) {
    return ERROR_INVALID_ARGUMENT;
  }
  return device_unsigned("nvmlDeviceGetFanSpeed_v2", "fan", device, speed);
}

int nvmlDeviceGetPowerUsage(Device* device, unsigned* milliwatts) {
  return device_unsigned("nvmlDeviceGetPowerUsage", "power", device, milliwatts);
}

#ifndef FAKE_NVML_WITHOUT_LIMITS
int nvmlDeviceGetEnforcedPowerLimit(Device* device, unsigned* milliwatts) {
  return device_unsigned("nvmlDeviceGetEnforcedPowerLimit", "limit", device, milliwatts);
}

int nvmlDeviceGetPowerManagementLimitConstraints(Device* device, unsigned* min_mw,
                                                 unsigned* max_mw) {
  if (min_mw == nullptr) {
    return ERROR_INVALID_ARGUMENT;
  }
  *min_mw = 1;  // the miner does not use it
  return device_unsigned("nvmlDeviceGetPowerManagementLimitConstraints", "max_limit", device,
                         max_mw);
}
#endif

int nvmlDeviceGetPowerManagementDefaultLimit(Device* device, unsigned* milliwatts) {
  return device_unsigned("nvmlDeviceGetPowerManagementDefaultLimit", "default_limit", device,
                         milliwatts);
}

int nvmlDeviceGetClockInfo(Device* device, int type, unsigned* mhz) {
  if (type != 1) {  // NVML_CLOCK_SM
    return ERROR_INVALID_ARGUMENT;
  }
  return device_unsigned("nvmlDeviceGetClockInfo", "clock", device, mhz);
}

int nvmlDeviceGetMaxClockInfo(Device* device, int type, unsigned* mhz) {
  if (type != 1) {
    return ERROR_INVALID_ARGUMENT;
  }
  return device_unsigned("nvmlDeviceGetMaxClockInfo", "max_clock", device, mhz);
}

int nvmlDeviceGetCurrPcieLinkGeneration(Device* device, unsigned* generation) {
  return device_unsigned("nvmlDeviceGetCurrPcieLinkGeneration", "pcie_gen", device, generation);
}

int nvmlDeviceGetCurrPcieLinkWidth(Device* device, unsigned* width) {
  return device_unsigned("nvmlDeviceGetCurrPcieLinkWidth", "pcie_width", device, width);
}

int nvmlDeviceGetCurrentClocksThrottleReasons(Device* device, unsigned long long* reasons) {
  std::lock_guard lock(mutex);
  count_call("nvmlDeviceGetCurrentClocksThrottleReasons");
  if (device == nullptr || reasons == nullptr) {
    return ERROR_INVALID_ARGUMENT;
  }
  return lookup(device_key("throttle", device), reasons);
}

int nvmlSystemGetDriverVersion(char* version, unsigned length) {
  std::lock_guard lock(mutex);
  count_call("nvmlSystemGetDriverVersion");
  if (initialised == 0) {
    return ERROR_UNINITIALIZED;
  }
  return copy_text("driver", version, length);
}

}  // extern "C"
