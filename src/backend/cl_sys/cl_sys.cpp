// Loading the OpenCL entry-point table, and the OpenCL status names.
#include "backend/cl_sys/cl_sys.hpp"

#include <array>
#include <utility>

#include "backend/load_once.hpp"

namespace backend::cl_sys {

namespace {

// Resolves one required entry into `slot`, or the "missing" text.
template <class Fn>
std::expected<void, std::string> sym(const platform::DynamicLibrary& library, const char* name,
                                     Fn& slot) {
  auto address = library.require(name);
  if (!address) {
    return std::unexpected("OpenCL runtime is missing " + std::string(name) + ": " +
                           address.error());
  }
  slot = reinterpret_cast<Fn>(*address);
  return {};
}

// An optional entry: the pointer or null, never an error.
template <class Fn>
Fn sym_opt(const platform::DynamicLibrary& library, const char* name) {
  return library.function<Fn>(name);
}

std::expected<void, std::string> resolve(Cl& cl) {
  const auto& lib = cl.library;
  // Resolved in this order, which decides which missing entry is reported; the first missing
  // one stops the rest.
  std::expected<void, std::string> ok;
  const auto req = [&](const char* name, auto& slot) {
    if (ok) {
      ok = sym(lib, name, slot);
    }
  };
  req("clGetPlatformIDs", cl.get_platform_ids);
  req("clGetDeviceIDs", cl.get_device_ids);
  req("clGetDeviceInfo", cl.get_device_info);
  req("clCreateContext", cl.create_context);
  if (ok) {
    cl.create_command_queue =
        sym_opt<decltype(cl.create_command_queue)>(lib, "clCreateCommandQueue");
    cl.create_command_queue_with_properties =
        sym_opt<decltype(cl.create_command_queue_with_properties)>(
            lib, "clCreateCommandQueueWithProperties");
  }
  req("clCreateProgramWithSource", cl.create_program_with_source);
  req("clBuildProgram", cl.build_program);
  req("clGetProgramBuildInfo", cl.get_program_build_info);
  req("clCreateKernel", cl.create_kernel);
  req("clGetKernelWorkGroupInfo", cl.get_kernel_work_group_info);
  req("clCreateBuffer", cl.create_buffer);
  req("clSetKernelArg", cl.set_kernel_arg);
  req("clEnqueueWriteBuffer", cl.enqueue_write_buffer);
  req("clEnqueueReadBuffer", cl.enqueue_read_buffer);
  req("clEnqueueNDRangeKernel", cl.enqueue_nd_range_kernel);
  req("clFinish", cl.finish);
  req("clFlush", cl.flush);
  req("clWaitForEvents", cl.wait_for_events);
  req("clGetEventProfilingInfo", cl.get_event_profiling_info);
  req("clReleaseEvent", cl.release_event);
  req("clReleaseMemObject", cl.release_mem_object);
  req("clReleaseKernel", cl.release_kernel);
  req("clReleaseProgram", cl.release_program);
  req("clReleaseCommandQueue", cl.release_command_queue);
  req("clReleaseContext", cl.release_context);
  return ok;
}

constexpr std::array<std::pair<cl_int, std::string_view>, 22> NAMES = {{
    {0, "CL_SUCCESS"},
    {-1, "CL_DEVICE_NOT_FOUND"},
    {-2, "CL_DEVICE_NOT_AVAILABLE"},
    {-3, "CL_COMPILER_NOT_AVAILABLE"},
    {-4, "CL_MEM_OBJECT_ALLOCATION_FAILURE"},
    {-5, "CL_OUT_OF_RESOURCES"},
    {-6, "CL_OUT_OF_HOST_MEMORY"},
    {-11, "CL_BUILD_PROGRAM_FAILURE"},
    {-30, "CL_INVALID_VALUE"},
    {-33, "CL_INVALID_DEVICE"},
    {-34, "CL_INVALID_CONTEXT"},
    {-36, "CL_INVALID_COMMAND_QUEUE"},
    {-38, "CL_INVALID_MEM_OBJECT"},
    {-45, "CL_INVALID_PROGRAM_EXECUTABLE"},
    {-48, "CL_INVALID_KERNEL"},
    {-49, "CL_INVALID_ARG_INDEX"},
    {-50, "CL_INVALID_ARG_VALUE"},
    {-51, "CL_INVALID_ARG_SIZE"},
    {-52, "CL_INVALID_KERNEL_ARGS"},
    {-54, "CL_INVALID_WORK_GROUP_SIZE"},
    {-55, "CL_INVALID_WORK_ITEM_SIZE"},
    {-61, "CL_INVALID_BUFFER_SIZE"},
}};

}  // namespace

std::vector<std::string> library_names() {
  return {platform::opencl_library_name()};
}

std::expected<Cl, std::string> load(const std::vector<std::string>& names) {
  auto library = load_first(names, "no OpenCL runtime found");
  if (!library) {
    return std::unexpected(library.error());
  }
  Cl cl(std::move(*library));
  if (auto resolved = resolve(cl); !resolved) {
    return std::unexpected(resolved.error());
  }
  if (cl.create_command_queue == nullptr && cl.create_command_queue_with_properties == nullptr) {
    return std::unexpected(std::string("OpenCL runtime exports no way to create a command queue"));
  }
  return cl;
}

std::expected<const Cl*, std::string> table() {
  // Never destroyed: the runtime stays loaded until the process ends.
  static auto* const cell = new LoadOnce<Cl>();
  const auto& loaded = cell->get([] { return load(library_names()); });
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  return &*loaded;
}

std::string cstr(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return text;
}

std::string err_str(cl_int code) {
  std::string_view name = "CL_ERROR";
  for (const auto& [known, text] : NAMES) {
    if (known == code) {
      name = text;
    }
  }
  return std::string(name) + " (" + std::to_string(code) + ")";
}

std::expected<void, std::string> check(std::string_view step, cl_int code) {
  if (code == CL_SUCCESS) {
    return {};
  }
  return std::unexpected(std::string(step) + ": " + err_str(code));
}

}  // namespace backend::cl_sys
