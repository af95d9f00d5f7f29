#pragma once
// Finding and opening cards: which device lists are asked for a backend kind, the removal of
// one OpenCL card reported by several platforms, --gpu-id, opening a device as a backend, and
// the fallback from a CUDA card that will not open to the OpenCL device standing for it.
//
// Discovery runs on the main thread at start-up (and for --probe); opening runs on the GPU
// worker thread that will own the backend. Nothing here keeps state: every call enumerates
// afresh. The forms taking a `Drivers` exist for tests; the others use the real drivers.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "backend/device.hpp"

namespace shared {
class Output;
}

namespace backend {

using OpenResult = std::expected<std::unique_ptr<MiningBackend>, std::string>;

// What discovery and opening reach of the outside world.
struct Drivers {
  std::function<std::vector<GpuDevice>()> cuda_list;    // the CUDA list, ordinal order
  std::function<std::vector<GpuDevice>()> opencl_list;  // every GPU of every platform
  std::function<OpenResult(const GpuDevice&)> open;     // open_backend
  std::function<void(std::string_view)> print_err;      // one line to standard error
};

// The CUDA driver, the OpenCL runtime, open_backend and the error lines of `output` (not null),
// which the opened backends also report to.
[[nodiscard]] Drivers system_drivers(std::shared_ptr<shared::Output> output);

// Removes the copies of one card that several OpenCL platforms report: per key (vendor, name),
// trimmed and lower-cased with Unicode rules, only the entries of the platform that reports the
// key most often stay (the lower index on a tie). CUDA entries pass; the order is kept.
[[nodiscard]] std::vector<GpuDevice> dedup_opencl(std::vector<GpuDevice> devices);

// The list for a backend kind: auto asks CUDA, and OpenCL (deduplicated) only when CUDA has no
// card; cuda and cpu ask CUDA; opencl asks OpenCL (deduplicated). With `gpu_id` and a non-empty
// list only that position stays; an id at or past the end gives the out-of-range text
// "kyv-miner: --gpu-id {} is out of range - {} GPU(s) detected, valid ids are 0..={}".
[[nodiscard]] std::expected<std::vector<GpuDevice>, std::string> find_gpus(
    BackendKind kind, std::optional<std::size_t> gpu_id, const Drivers& drivers);

// find_gpus with the real drivers; an out-of-range id writes its text as an error line of
// `output` (both modes) and ends the process with exit status 2.
[[nodiscard]] std::vector<GpuDevice> detect_gpus(BackendKind kind,
                                                 std::optional<std::size_t> gpu_id,
                                                 const std::shared_ptr<shared::Output>& output);

// The position in `opencl` of the device standing for CUDA card (name, ordinal) that failed to
// open, by the rank, vendor and single-device rules; none when the match is not clear. Names
// compare ASCII case-insensitively at equal length.
[[nodiscard]] std::optional<std::size_t> pick_opencl_for_cuda(std::string_view name,
                                                              std::size_t ordinal,
                                                              const std::vector<GpuDevice>& cuda,
                                                              const std::vector<GpuDevice>& opencl);

// Opens the device as its backend (CudaBackend or OpenClBackend): context, stream or queue and
// the two launch slots, no kernel yet. Prints nothing; a failure leaves nothing behind. The
// backend reports its later work to `output` (not null).
[[nodiscard]] OpenResult open_backend(const GpuDevice& device,
                                      std::shared_ptr<shared::Output> output);

// open_backend, and for a CUDA card that fails, the OpenCL device standing for it: the two
// report lines as error lines and that device's opening, or the "not guessing" lines and the
// CUDA error. An OpenCL device's result is returned unchanged.
[[nodiscard]] OpenResult open_backend_with_fallback(const GpuDevice& device,
                                                    std::shared_ptr<shared::Output> output);
[[nodiscard]] OpenResult open_backend_with_fallback(const GpuDevice& device,
                                                    const Drivers& drivers);

}  // namespace backend
