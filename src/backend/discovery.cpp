// Device discovery, deduplication, opening and the CUDA-to-OpenCL fallback.
#include "backend/discovery.hpp"

#include <map>
#include <utility>

#include "backend/cuda/cuda.hpp"
#include "backend/opencl/opencl.hpp"
#include "platform/case.hpp"
#include "platform/process.hpp"
#include "shared/output.hpp"
#include "text/ascii_case.hpp"
#include "text/white_space.hpp"

namespace backend {

namespace {

constexpr int EXIT_USAGE = 2;

std::string key_part(std::string_view text) {
  return platform::lower_case(text::trim_white_space(text));
}

}  // namespace

Drivers system_drivers(std::shared_ptr<shared::Output> output) {
  return {[] { return cuda::list_devices(); }, [] { return opencl::list_devices(); },
          [output](const GpuDevice& d) { return open_backend(d, output); },
          [output](std::string_view line) { output->error(line); }};
}

std::vector<GpuDevice> dedup_opencl(std::vector<GpuDevice> devices) {
  using Key = std::pair<std::string, std::string>;
  std::vector<std::optional<Key>> keys;
  std::map<Key, std::map<std::size_t, std::size_t>> counts;  // key -> platform -> entries
  for (const auto& d : devices) {
    const auto* cl = std::get_if<GpuDevice::OpenCl>(&d.kind);
    if (cl == nullptr) {
      keys.emplace_back();
      continue;
    }
    Key key{key_part(cl->vendor), key_part(cl->name)};
    ++counts[key][cl->platform];
    keys.emplace_back(std::move(key));
  }
  std::map<Key, std::size_t> chosen;
  for (const auto& [key, per_platform] : counts) {
    std::size_t best = 0;
    std::size_t best_count = 0;
    for (const auto& [platform, count] : per_platform) {  // ascending: a tie keeps the lower
      if (count > best_count) {
        best = platform;
        best_count = count;
      }
    }
    chosen[key] = best;
  }
  std::vector<GpuDevice> kept;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto* cl = std::get_if<GpuDevice::OpenCl>(&devices[i].kind);
    if (cl == nullptr || chosen.at(*keys[i]) == cl->platform) {
      kept.push_back(std::move(devices[i]));
    }
  }
  return kept;
}

std::expected<std::vector<GpuDevice>, std::string> find_gpus(BackendKind kind,
                                                             std::optional<std::size_t> gpu_id,
                                                             const Drivers& drivers) {
  std::vector<GpuDevice> list;
  if (kind != BackendKind::opencl) {
    list = drivers.cuda_list();
  }
  if (kind == BackendKind::opencl || (kind == BackendKind::auto_ && list.empty())) {
    for (auto& d : dedup_opencl(drivers.opencl_list())) {
      list.push_back(std::move(d));
    }
  }
  if (gpu_id && !list.empty()) {
    if (*gpu_id >= list.size()) {
      return std::unexpected(
          "kyv-miner: --gpu-id " + std::to_string(*gpu_id) + " is out of range - " +
          std::to_string(list.size()) +
          " GPU(s) detected, valid ids are 0..=" + std::to_string(list.size() - 1));
    }
    GpuDevice only = std::move(list[*gpu_id]);
    list.clear();
    list.push_back(std::move(only));
  }
  return list;
}

std::vector<GpuDevice> detect_gpus(BackendKind kind, std::optional<std::size_t> gpu_id,
                                   const std::shared_ptr<shared::Output>& output) {
  auto found = find_gpus(kind, gpu_id, system_drivers(output));
  if (!found) {
    output->error(found.error());
    platform::exit_process(EXIT_USAGE);
  }
  return std::move(*found);
}

std::optional<std::size_t> pick_opencl_for_cuda(std::string_view name, std::size_t ordinal,
                                                const std::vector<GpuDevice>& cuda,
                                                const std::vector<GpuDevice>& opencl) {
  std::optional<std::size_t> rank;
  std::size_t same_before = 0;
  for (const auto& d : cuda) {
    const auto* c = std::get_if<GpuDevice::Cuda>(&d.kind);
    if (c == nullptr || !text::equal_ignoring_ascii_case(c->name, name)) {
      continue;
    }
    if (c->ordinal == ordinal) {
      rank = same_before;
      break;
    }
    ++same_before;
  }
  std::vector<std::size_t> same_name;
  std::vector<std::size_t> nvidia;
  for (std::size_t i = 0; i < opencl.size(); ++i) {
    const auto* cl = std::get_if<GpuDevice::OpenCl>(&opencl[i].kind);
    if (cl == nullptr) {
      continue;
    }
    if (text::equal_ignoring_ascii_case(cl->name, name)) {
      same_name.push_back(i);
    }
    if (platform::lower_case(cl->vendor).find("nvidia") != std::string::npos) {
      nvidia.push_back(i);
    }
  }
  if (rank && *rank < same_name.size()) {
    return same_name[*rank];
  }
  if (nvidia.size() == 1 && cuda.size() == 1) {
    return nvidia[0];
  }
  if (cuda.size() == 1 && opencl.size() == 1) {
    return 0;
  }
  return std::nullopt;
}

OpenResult open_backend(const GpuDevice& device, std::shared_ptr<shared::Output> output) {
  if (const auto* c = std::get_if<GpuDevice::Cuda>(&device.kind)) {
    auto opened = cuda::CudaBackend::create(c->ordinal, std::move(output));
    if (!opened) {
      return std::unexpected(opened.error());
    }
    return std::unique_ptr<MiningBackend>(std::move(*opened));
  }
  const auto& cl = std::get<GpuDevice::OpenCl>(device.kind);
  auto opened = opencl::OpenClBackend::open(cl.platform, cl.device);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return std::unique_ptr<MiningBackend>(std::move(*opened));
}

OpenResult open_backend_with_fallback(const GpuDevice& device,
                                      std::shared_ptr<shared::Output> output) {
  return open_backend_with_fallback(device, system_drivers(std::move(output)));
}

OpenResult open_backend_with_fallback(const GpuDevice& device, const Drivers& drivers) {
  OpenResult opened = drivers.open(device);
  const auto* c = std::get_if<GpuDevice::Cuda>(&device.kind);
  if (opened || c == nullptr) {
    return opened;
  }
  const std::vector<GpuDevice> cuda_now = drivers.cuda_list();
  const std::vector<GpuDevice> opencl_now = drivers.opencl_list();
  drivers.print_err("[gpu] CUDA could not open " + c->name + ": " + opened.error());
  const auto pick = pick_opencl_for_cuda(c->name, c->ordinal, cuda_now, opencl_now);
  if (!pick) {
    drivers.print_err("[gpu] no OpenCL device could be matched to CUDA #" +
                      std::to_string(c->ordinal) + " (" + std::to_string(opencl_now.size()) +
                      " OpenCL GPU(s) found) - not guessing");
    return opened;
  }
  drivers.print_err("[gpu] falling back to " + opencl_now[*pick].label() + " through OpenCL");
  return drivers.open(opencl_now[*pick]);
}

}  // namespace backend
