// OpenCL runtime helpers, the device list, and opening and releasing an OpenClBackend.
#include "backend/opencl/opencl.hpp"

#include <algorithm>
#include <limits>

#include "kyvhash/kyvhash.h"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace backend::opencl {

std::string device_text(std::string_view bytes) {
  const std::string valid = text::valid_utf8(bytes.substr(0, bytes.find('\0')));
  return std::string(text::trim_white_space(valid));
}

std::vector<cl_platform_id> platforms(const Cl& cl) {
  cl_uint count = 0;
  if (cl.get_platform_ids(0, nullptr, &count) != CL_SUCCESS || count == 0) {
    return {};
  }
  count = std::min(count, static_cast<cl_uint>(MAX_DEVICES));
  std::vector<cl_platform_id> list(count, nullptr);
  if (cl.get_platform_ids(count, list.data(), nullptr) != CL_SUCCESS) {
    return {};
  }
  return list;
}

std::vector<cl_platform_id> platforms() {
  const auto cl = table();
  return cl ? platforms(**cl) : std::vector<cl_platform_id>{};
}

std::vector<cl_device_id> devices_of(const Cl& cl, cl_platform_id platform) {
  cl_uint count = 0;
  if (cl.get_device_ids(platform, CL_DEVICE_TYPE_GPU, 0, nullptr, &count) != CL_SUCCESS ||
      count == 0) {
    return {};
  }
  count = std::min(count, static_cast<cl_uint>(MAX_DEVICES));
  std::vector<cl_device_id> list(count, nullptr);
  if (cl.get_device_ids(platform, CL_DEVICE_TYPE_GPU, count, list.data(), nullptr) != CL_SUCCESS) {
    return {};
  }
  return list;
}

std::vector<cl_device_id> devices_of(cl_platform_id platform) {
  const auto cl = table();
  return cl ? devices_of(**cl, platform) : std::vector<cl_device_id>{};
}

std::expected<std::string, std::string> device_string(const Cl& cl, cl_device_id device,
                                                      cl_device_info param) {
  constexpr std::string_view STEP = "clGetDeviceInfo";
  const auto no_text = [&] { return std::unexpected(std::string(STEP) + ": no text"); };
  std::size_t size = 0;
  if (auto asked = call(STEP, cl.get_device_info, device, param, 0, nullptr, &size); !asked) {
    return std::unexpected(std::move(asked).error());
  }
  if (size == 0) {
    return no_text();
  }
  if (size > MAX_DEVICE_TEXT) {
    return std::unexpected(std::string(STEP) + ": text of " + std::to_string(size) +
                           " bytes, more than " + std::to_string(MAX_DEVICE_TEXT));
  }
  std::string bytes(size, '\0');
  if (auto read = call(STEP, cl.get_device_info, device, param, size, bytes.data(), nullptr);
      !read) {
    return std::unexpected(std::move(read).error());
  }
  std::string text = device_text(bytes);
  if (text.empty()) {
    return no_text();
  }
  return text;
}

std::expected<std::string, std::string> device_string(cl_device_id device, cl_device_info param) {
  const auto cl = table();
  if (!cl) {
    return std::unexpected(cl.error());
  }
  return device_string(**cl, device, param);
}

std::expected<Context, std::string> Context::create(const Cl& cl, cl_device_id device) {
  cl_int status = CL_SUCCESS;
  Context context(&cl, cl.create_context(nullptr, 1, &device, nullptr, nullptr, &status));
  if (auto ok = check("clCreateContext", status); !ok) {
    return std::unexpected(ok.error());
  }
  if (!context) {
    return std::unexpected(std::string("clCreateContext returned null"));
  }
  return context;
}

std::expected<Queue, std::string> Queue::create(const Cl& cl, cl_context context,
                                                cl_device_id device, bool profiling) {
  const cl_command_queue_properties props = profiling ? CL_QUEUE_PROFILING_ENABLE : 0;
  cl_int status = CL_SUCCESS;
  cl_command_queue queue = nullptr;
  if (cl.create_command_queue != nullptr) {
    queue = cl.create_command_queue(context, device, props, &status);
  } else {
    const cl_queue_properties list[] = {CL_QUEUE_PROPERTIES, props, 0};
    queue = cl.create_command_queue_with_properties(context, device, list, &status);
  }
  return created<Queue>(cl, "clCreateCommandQueue", queue, status);
}

std::expected<Kernel, std::string> Kernel::create(const Cl& cl, cl_program program,
                                                  std::string_view name) {
  cl_int status = CL_SUCCESS;
  const std::string text = cstr(name);
  cl_kernel kernel = cl.create_kernel(program, text.c_str(), &status);
  return created<Kernel>(cl, "clCreateKernel " + std::string(name), kernel, status);
}

std::expected<Mem, std::string> Mem::create(cl_context context, cl_mem_flags flags,
                                            std::size_t size, std::string_view label) {
  const auto cl = table();
  if (!cl) {
    return std::unexpected(cl.error());
  }
  cl_int status = CL_SUCCESS;
  Mem mem(*cl, (*cl)->create_buffer(context, flags, size, nullptr, &status));
  const std::string step = "clCreateBuffer(" + std::string(label) + ")";
  if (auto ok = check(step, status); !ok) {
    return std::unexpected(ok.error());
  }
  if (!mem) {
    return std::unexpected(step + " returned null");
  }
  return mem;
}

namespace {

// A write of the bytes to the buffer's start, waiting for it when `blocking`.
std::expected<void, std::string> write(cl_command_queue queue, cl_mem buffer,
                                       std::span<const std::uint8_t> bytes, std::string_view label,
                                       cl_bool blocking) {
  const auto cl = table();
  if (!cl) {
    return std::unexpected(cl.error());
  }
  return call("write " + std::string(label), (*cl)->enqueue_write_buffer, queue, buffer, blocking,
              0, bytes.size(), bytes.data(), 0, nullptr, nullptr);
}

}  // namespace

std::expected<void, std::string> write_async(cl_command_queue queue, cl_mem buffer,
                                             std::span<const std::uint8_t> bytes,
                                             std::string_view label) {
  return write(queue, buffer, bytes, label, CL_FALSE);
}

std::expected<void, std::string> set_args(cl_kernel kernel, std::span<const ClArg> args) {
  const auto cl = table();
  if (!cl) {
    return std::unexpected(cl.error());
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ClArg& arg = args[i];
    const cl_int status =
        arg.kind == ClArg::Kind::buffer
            ? (*cl)->set_kernel_arg(kernel, static_cast<cl_uint>(i), sizeof(cl_mem), &arg.buffer)
            : (*cl)->set_kernel_arg(kernel, static_cast<cl_uint>(i), sizeof(std::uint32_t),
                                    &arg.value);
    if (auto ok = check("set arg " + std::to_string(i), status); !ok) {
      return ok;
    }
  }
  return {};
}

std::size_t global_size(std::uint32_t count, std::size_t local) noexcept {
  const std::size_t unit = local == 0 ? 1 : local;
  return (static_cast<std::size_t>(count) + unit - 1) / unit * unit;
}

std::expected<void, std::string> launch(cl_command_queue queue, cl_kernel kernel,
                                        std::uint32_t count, std::size_t local, cl_event* event) {
  const auto cl = table();
  if (!cl) {
    return std::unexpected(cl.error());
  }
  const std::size_t global = global_size(count, local);
  return call("clEnqueueNDRangeKernel", (*cl)->enqueue_nd_range_kernel, queue, kernel, 1, nullptr,
              &global, &local, 0, nullptr, event);
}

std::vector<GpuDevice> list_devices(const Cl& cl) {
  std::vector<GpuDevice> out;
  const auto all = platforms(cl);
  for (std::size_t p = 0; p < all.size(); ++p) {
    const auto devices = devices_of(cl, all[p]);
    for (std::size_t d = 0; d < devices.size(); ++d) {
      auto name = device_string(cl, devices[d], CL_DEVICE_NAME);
      auto vendor = device_string(cl, devices[d], CL_DEVICE_VENDOR);
      out.emplace_back(GpuDevice::OpenCl{
          name ? std::move(*name) : "OpenCL device " + std::to_string(p) + "." + std::to_string(d),
          vendor ? std::move(*vendor) : std::string(), p, d});
    }
  }
  return out;
}

std::vector<GpuDevice> list_devices() {
  const auto cl = table();
  return cl ? list_devices(**cl) : std::vector<GpuDevice>{};
}

// --- the backend record -------------------------------------------------------------------

void ClSlot::release() noexcept {
  kernel_event.reset();
  read_event.reset();
  header_buf.reset();
  target_buf.reset();
  hits_buf.reset();
  host.reset();
}

std::expected<std::unique_ptr<OpenClBackend>, std::string> OpenClBackend::open(std::size_t platform,
                                                                               std::size_t device) {
  const auto cl = table();
  if (!cl) {
    return std::unexpected(cl.error());
  }
  const auto all = platforms(**cl);
  if (platform >= all.size()) {
    return std::unexpected("OpenCL platform " + std::to_string(platform) + " not found");
  }
  const auto devices = devices_of(**cl, all[platform]);
  const std::string where = std::to_string(platform) + "." + std::to_string(device);
  if (device >= devices.size()) {
    return std::unexpected("OpenCL device " + where + " not found");
  }
  std::unique_ptr<OpenClBackend> b(new OpenClBackend());
  b->cl_ = *cl;
  b->device_ = devices[device];
  b->name_ = device_string(**cl, b->device_, CL_DEVICE_NAME).value_or("OpenCL device " + where);

  auto context = Context::create(**cl, b->device_);
  if (!context) {
    return std::unexpected(std::move(context.error()));
  }
  b->context_ = std::move(*context);
  auto queue = Queue::create(**cl, b->context_.get(), b->device_, true);
  b->profiling_ = queue.has_value();
  if (!queue) {
    queue = Queue::create(**cl, b->context_.get(), b->device_, false);
    if (!queue) {
      return std::unexpected(queue.error());
    }
  }
  b->queue_ = std::move(*queue);

  struct BufferSpec {
    Mem ClSlot::* field;
    std::size_t size;
    cl_mem_flags flags;
    const char* label;
  };
  constexpr BufferSpec BUFFERS[] = {{&ClSlot::header_buf, HEADER_BYTES, CL_MEM_READ_ONLY, "header"},
                                    {&ClSlot::target_buf, TARGET_BYTES, CL_MEM_READ_ONLY, "target"},
                                    {&ClSlot::hits_buf, HITS_BYTES, CL_MEM_READ_WRITE, "hits"}};
  for (auto& slot : b->slots_) {
    slot.host = std::make_unique<ClStaging>();
    for (const auto& spec : BUFFERS) {
      auto mem = Mem::create(b->context_.get(), spec.flags, spec.size, spec.label);
      if (!mem) {
        return std::unexpected(mem.error());  // the half-built backend releases in its order
      }
      slot.*spec.field = std::move(*mem);
    }
  }
  return b;
}

OpenClBackend::~OpenClBackend() {
  if (queue_ && cl_ != nullptr) {
    (void)cl_->finish(queue_.get());
  }
  for (auto& slot : slots_) {
    slot.release();
  }
  program_.reset();
  queue_.reset();
  context_.reset();
}

std::optional<std::uint64_t> OpenClBackend::table_bytes(WindowCode window) const {
  if (window.signed_digits() || window.bits() < 2 || window.bits() > 20) {
    return std::nullopt;
  }
  return 8 * (kyvhash_gpu_part_u64(window.bits(), 0) + 4 * kyvhash_gpu_part_u64(window.bits(), 1));
}

std::optional<WindowCode> OpenClBackend::kyvhash_window() const {
  if (!program_) {
    return std::nullopt;
  }
  return program_->window;
}

std::expected<void, std::string> OpenClBackend::write_blocking(cl_mem buffer,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view label) {
  return write(queue_.get(), buffer, bytes, label, CL_TRUE);
}

}  // namespace backend::opencl
