// Loading the CUDA driver's entry-point table, and the driver's error texts.
#include "backend/cuda_sys/cuda_sys.hpp"

#include <type_traits>

#include "backend/load_once.hpp"

namespace backend::cuda_sys {

namespace {

std::expected<void, std::string> resolve(Cuda& c) {
  std::expected<void, std::string> ok;
  const auto req = [&](const char* name, auto& slot) {
    if (!ok) {
      return;
    }
    auto address = c.library.require(name);
    if (!address) {
      ok = std::unexpected("CUDA driver is missing " + std::string(name) + ": " + address.error());
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(*address);
  };
  req("cuInit", c.init);
  req("cuDriverGetVersion", c.driver_get_version);
  req("cuGetErrorName", c.get_error_name);
  req("cuGetErrorString", c.get_error_string);
  req("cuDeviceGetCount", c.device_get_count);
  req("cuDeviceGet", c.device_get);
  req("cuDeviceGetName", c.device_get_name);
  req("cuDeviceGetAttribute", c.device_get_attribute);
  req("cuDevicePrimaryCtxRetain", c.device_primary_ctx_retain);
  req("cuDevicePrimaryCtxRelease_v2", c.device_primary_ctx_release);
  req("cuCtxCreate_v3", c.ctx_create);
  req("cuCtxDestroy_v2", c.ctx_destroy);
  req("cuCtxGetCurrent", c.ctx_get_current);
  req("cuCtxSetCurrent", c.ctx_set_current);
  req("cuStreamSynchronize", c.stream_synchronize);
  req("cuMemGetInfo_v2", c.mem_get_info);
  req("cuMemAlloc_v2", c.mem_alloc);
  req("cuMemFree_v2", c.mem_free);
  req("cuMemAllocAsync", c.mem_alloc_async);
  req("cuMemFreeAsync", c.mem_free_async);
  req("cuMemsetD8Async", c.memset_d8_async);
  req("cuMemcpyHtoDAsync_v2", c.memcpy_htod_async);
  req("cuMemcpyDtoHAsync_v2", c.memcpy_dtoh_async);
  req("cuMemHostAlloc", c.mem_host_alloc);
  req("cuMemFreeHost", c.mem_free_host);
  req("cuEventCreate", c.event_create);
  req("cuEventDestroy_v2", c.event_destroy);
  req("cuEventRecord", c.event_record);
  req("cuEventSynchronize", c.event_synchronize);
  req("cuEventQuery", c.event_query);
  req("cuStreamWaitEvent", c.stream_wait_event);
  req("cuEventElapsedTime", c.event_elapsed_time);
  req("cuModuleLoadData", c.module_load_data);
  req("cuModuleUnload", c.module_unload);
  req("cuModuleGetFunction", c.module_get_function);
  req("cuFuncGetAttribute", c.func_get_attribute);
  req("cuLaunchKernel", c.launch_kernel);
  req("cuOccupancyMaxActiveBlocksPerMultiprocessor",
      c.occupancy_max_active_blocks_per_multiprocessor);
  return ok;
}

}  // namespace

std::vector<std::string> library_names() {
  return {platform::cuda_library_name()};
}

std::expected<Cuda, std::string> load(const std::vector<std::string>& names) {
  auto library = load_first(names, "no CUDA driver found");
  if (!library) {
    return std::unexpected(library.error());
  }
  Cuda cuda(std::move(*library));
  if (auto resolved = resolve(cuda); !resolved) {
    return std::unexpected(resolved.error());
  }
  return cuda;
}

std::expected<const Cuda*, std::string> table() {
  static auto* const cell = new LoadOnce<Cuda>();  // never unloaded
  const auto& loaded = cell->get([] { return load(library_names()); });
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  return &*loaded;
}

std::string driver_error(const Cuda& cuda, CUresult code) {
  const char* name = nullptr;
  const std::string symbol = cuda.get_error_name(code, &name) == CUDA_SUCCESS && name != nullptr
                                 ? std::string(name)
                                 : "CUresult(" + std::to_string(code) + ")";
  const char* text = nullptr;
  const std::string description =
      cuda.get_error_string(code, &text) == CUDA_SUCCESS && text != nullptr
          ? std::string(text)
          : "<Failure when calling cuGetErrorString()>";
  return "DriverError(" + symbol + ", \"" + description + "\")";
}

}  // namespace backend::cuda_sys
