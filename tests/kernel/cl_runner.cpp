/*
 * Wraps the OpenCL C API in owning handles and turns failed creations, builds, launches and reads
 * into exceptions. Runner picks a device, opens a context and a queue on it, and lends the context
 * to the Buffer and Program objects it makes. A launch binds its arguments to a fresh kernel
 * object and waits for the queue, so a later read sees finished results. Moves empty or swap the
 * handles, which keeps one owner for each OpenCL object.
 */
#include "cl_runner.hpp"

#include <stdexcept>
#include <utility>

namespace kyv::cl_test {
namespace {

void check(cl_int status, const char* what) {
  if (status != CL_SUCCESS) {
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
  }
}

// Asks for the length first and then fetches that many bytes. The reported size includes the
// terminating zero, so the string carries it too.
std::string build_log(cl_program program, cl_device_id device) {
  std::size_t size = 0;
  clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  std::string log(size, '\0');
  clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
  return log;
}

}  // namespace

Buffer::Buffer(cl_context context, std::size_t bytes, const void* init) : bytes_(bytes) {
  cl_int status = CL_SUCCESS;
  const cl_mem_flags flags =
      CL_MEM_READ_WRITE | (init != nullptr ? CL_MEM_COPY_HOST_PTR : cl_mem_flags{0});
  // OpenCL rejects a buffer of size zero, so one byte is requested in that case while bytes_ goes
  // on reporting 0.
  mem_ = clCreateBuffer(context, flags, bytes == 0 ? 1 : bytes, const_cast<void*>(init), &status);
  check(status, "clCreateBuffer");
}
Buffer::Buffer(Buffer&& o) noexcept
    : mem_(std::exchange(o.mem_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
// Swapping leaves the old memory object with `o`, whose destructor releases it.
Buffer& Buffer::operator=(Buffer&& o) noexcept {
  std::swap(mem_, o.mem_);
  std::swap(bytes_, o.bytes_);
  return *this;
}
Buffer::~Buffer() {
  if (mem_ != nullptr) {
    clReleaseMemObject(mem_);
  }
}

Program::Program(cl_context context, cl_device_id device, const std::string& source,
                 const std::string& options) {
  const char* text = source.c_str();
  const std::size_t length = source.size();
  cl_int status = CL_SUCCESS;
  program_ = clCreateProgramWithSource(context, 1, &text, &length, &status);
  check(status, "clCreateProgramWithSource");
  status = clBuildProgram(program_, 1, &device, options.c_str(), nullptr, nullptr);
  if (status != CL_SUCCESS) {
    // The log must be read while the program object still exists. A destructor does not run for an
    // object whose constructor throws, so the handle is released here by hand.
    const std::string log = build_log(program_, device);
    clReleaseProgram(program_);
    program_ = nullptr;
    throw std::runtime_error("clBuildProgram failed: " + std::to_string(status) + "\n" + log);
  }
}
Program::Program(Program&& o) noexcept : program_(std::exchange(o.program_, nullptr)) {}
Program& Program::operator=(Program&& o) noexcept {
  std::swap(program_, o.program_);
  return *this;
}
Program::~Program() {
  if (program_ != nullptr) {
    clReleaseProgram(program_);
  }
}

Runner::Runner() {
  cl_uint platforms = 0;
  check(clGetPlatformIDs(0, nullptr, &platforms), "clGetPlatformIDs");
  std::vector<cl_platform_id> ids(platforms);
  check(clGetPlatformIDs(platforms, ids.data(), nullptr), "clGetPlatformIDs");
  // A platform without a device answers with an error and the search moves on; device_ is still
  // null if no platform had one.
  for (cl_platform_id p : ids) {
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr) == CL_SUCCESS) {
      break;
    }
  }
  if (device_ == nullptr) {
    throw std::runtime_error("no OpenCL device");
  }
  cl_int status = CL_SUCCESS;
  context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &status);
  check(status, "clCreateContext");
  queue_ = clCreateCommandQueue(context_, device_, 0, &status);
  if (status != CL_SUCCESS) {
    // The constructor is about to throw, so ~Runner will not run and the context has to be
    // released here.
    clReleaseContext(context_);
    check(status, "clCreateCommandQueue");
  }
}
Runner::~Runner() {
  clReleaseCommandQueue(queue_);
  clReleaseContext(context_);
}

std::string Runner::device_name() const {
  char name[256] = {};
  // One byte is held back so that the zero-filled array still ends the text.
  clGetDeviceInfo(device_, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
  return name;
}

Program Runner::build(const std::string& source, const std::string& options) const {
  return Program(context_, device_, source, options);
}

std::string Runner::build_error(const std::string& source, const std::string& options) const {
  // A program that builds is dropped at once. Otherwise the result is the whole exception message:
  // the failed call and its status, then the log.
  try {
    static_cast<void>(build(source, options));
    return {};
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

Buffer Runner::buffer(std::size_t bytes, const void* init) const {
  return Buffer(context_, bytes, init);
}

void Runner::run(const Program& program, const char* name, std::size_t global,
                 const std::vector<Arg>& args, std::size_t local) const {
  cl_int status = CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(program.get(), name, &status);
  check(status, "clCreateKernel");
  // Releases the kernel on every way out, including a throw from the checks below.
  std::unique_ptr<std::remove_pointer_t<cl_kernel>, decltype(&clReleaseKernel)> owner(
      kernel, &clReleaseKernel);
  for (cl_uint i = 0; i < args.size(); ++i) {
    // A buffer is bound by the address of its cl_mem handle, a value as four bytes, so the
    // matching kernel parameter must be a 32-bit type.
    if (args[i].buffer != nullptr) {
      const cl_mem mem = args[i].buffer->get();
      check(clSetKernelArg(kernel, i, sizeof mem, &mem), "clSetKernelArg");
    } else {
      check(clSetKernelArg(kernel, i, sizeof(cl_uint), &args[i].value), "clSetKernelArg");
    }
  }
  check(clEnqueueNDRangeKernel(queue_, kernel, 1, nullptr, &global, local == 0 ? nullptr : &local,
                               0, nullptr, nullptr),
        "clEnqueueNDRangeKernel");
  check(clFinish(queue_), "clFinish");
}

void Runner::read(const Buffer& b, void* out, std::size_t bytes) const {
  check(clEnqueueReadBuffer(queue_, b.get(), CL_TRUE, 0, bytes, out, 0, nullptr, nullptr),
        "clEnqueueReadBuffer");
}

}  // namespace kyv::cl_test
