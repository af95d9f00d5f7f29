// Building the KYVHash program for a card: the source compiled by the runtime with the window's
// width, its build log when that fails, and the two kernels with their local sizes.
#include "backend/opencl/loading.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "backend/kernels/kyvhash_source.hpp"

namespace backend::opencl {

namespace {

// CL_KERNEL_WORK_GROUP_SIZE of one kernel on the device; nothing when the query fails.
std::optional<std::size_t> work_group_size(const Cl& cl, cl_kernel kernel, cl_device_id device) {
  std::size_t size = 0;
  if (cl.get_kernel_work_group_info(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof size, &size,
                                    nullptr) != CL_SUCCESS) {
    return std::nullopt;
  }
  return size;
}

// The build log for a failed build's message, or why it could not be had.
std::expected<std::string, std::string> build_log(const Cl& cl, cl_program program,
                                                  cl_device_id device) {
  std::size_t size = 0;
  if (auto asked = call("query size", cl.get_program_build_info, program, device,
                        CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
      !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  if (size == 0) {
    return {};
  }
  std::string bytes(size, '\0');
  if (auto read = call("query value", cl.get_program_build_info, program, device,
                       CL_PROGRAM_BUILD_LOG, size, bytes.data(), nullptr);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return device_text(bytes);
}

}  // namespace

std::expected<void, std::string> check_window(WindowCode window) {
  if (window.signed_digits() || window.bits() < 2 || window.bits() > 20) {
    return std::unexpected("window " + std::to_string(window.code()) + " is for CUDA cards only");
  }
  return {};
}

std::expected<Program, std::string> build_program(const Cl& cl, cl_context context,
                                                  cl_device_id device, WindowCode window) {
  const std::string source = cstr(kernels::kyvhash_source());
  const char* text = source.c_str();
  const std::size_t length = source.size();
  cl_int status = CL_SUCCESS;
  cl_program made = cl.create_program_with_source(context, 1, &text, &length, &status);
  auto program = created<Program>(cl, "clCreateProgramWithSource (KYVHash)", made, status);
  if (!program) {
    return program;
  }
  const std::string options = cstr("-DKYV_WINDOW=" + std::to_string(window.bits()));
  status = cl.build_program(program->get(), 1, &device, options.c_str(), nullptr, nullptr);
  if (status != CL_SUCCESS) {
    // The log goes on lines of its own; the note that there is none stays on the first line.
    const auto log = build_log(cl, program->get(), device);
    return std::unexpected("building kyvhash.cl (window " + tuning::name(window) +
                           ") failed: " + err_str(status) +
                           (log ? "\n" + *log : " (build log unavailable: " + log.error() + ")"));
  }
  return program;
}

std::expected<void, std::string> create_kernels(const Cl& cl, cl_device_id device,
                                                KyvProgram& built) {
  auto scan = Kernel::create(cl, built.program.get(), "kyvhash_scan");
  if (!scan) {
    return std::unexpected(std::move(scan.error()));
  }
  built.scan = std::move(*scan);
  auto batch = Kernel::create(cl, built.program.get(), "kyvhash_batch");
  if (!batch) {
    return std::unexpected(std::move(batch.error()));
  }
  built.batch = std::move(*batch);
  built.scan_local = local_size_for(work_group_size(cl, built.scan.get(), device));
  built.batch_local = local_size_for(work_group_size(cl, built.batch.get(), device));
  return {};
}

std::size_t local_size_for(std::optional<std::size_t> work_group_size) noexcept {
  if (!work_group_size) {
    return KyvProgram::DEFAULT_LOCAL;
  }
  if (*work_group_size < 2) {
    return 1;
  }
  return std::bit_floor(std::min(*work_group_size, KyvProgram::DEFAULT_LOCAL));
}

}  // namespace backend::opencl
