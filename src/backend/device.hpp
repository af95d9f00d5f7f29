#pragma once
// A detected GPU: a CUDA card named by its driver ordinal, or an OpenCL device named by its
// platform and device positions. A record holds no driver handle: opening it enumerates again
// and takes the device at that position. Plain values, copied freely, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace backend {

// Which devices mine, and so which device lists discovery asks. `auto_` is the name "auto".
enum class BackendKind : std::uint8_t { auto_ = 0, cuda = 1, opencl = 2, cpu = 3 };

struct GpuDevice {
  struct Cuda {
    std::string name;  // the driver's name, or "CUDA device {}" with the ordinal
    std::size_t ordinal = 0;
    friend bool operator==(const Cuda&, const Cuda&) = default;
  };
  struct OpenCl {
    std::string name;          // CL_DEVICE_NAME, or "OpenCL device {}.{}" with the two positions
    std::string vendor;        // CL_DEVICE_VENDOR, empty when the runtime gives none
    std::size_t platform = 0;  // position in the runtime's platform list
    std::size_t device = 0;    // position among that platform's GPU devices
    friend bool operator==(const OpenCl&, const OpenCl&) = default;
  };

  std::variant<Cuda, OpenCl> kind;

  GpuDevice(Cuda cuda) : kind(std::move(cuda)) {}        // NOLINT(google-explicit-constructor)
  GpuDevice(OpenCl opencl) : kind(std::move(opencl)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_cuda() const noexcept { return std::holds_alternative<Cuda>(kind); }
  [[nodiscard]] const std::string& name() const noexcept;
  // The display form of start-up lines, events and messages: "CUDA #{}: {}" with ordinal and
  // name, or "OpenCL {}.{}: {}" with platform, device and name. The numbers are the driver's,
  // not positions in a filtered list.
  [[nodiscard]] std::string label() const;

  friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
};

// The most devices one driver list is taken with (CUDA ordinals, OpenCL platforms, and the GPU
// devices of one OpenCL platform): a driver that answers more is read that far only.
inline constexpr std::size_t MAX_DEVICES = 64;

}  // namespace backend
