#pragma once
// Building the KYVHash program for an OpenCL card: the runtime compiles the kernel source for
// the window's width, and the two kernels come out of it with the local sizes of their
// launches. All run on the GPU worker's thread with the backend held exclusively.

#include <expected>
#include <string>

#include "backend/opencl/opencl.hpp"

namespace backend::opencl {

// Only uniform windows of 2 to 20 bits have an OpenCL program: "window {} is for CUDA cards
// only" with the code as stored.
[[nodiscard]] std::expected<void, std::string> check_window(WindowCode window);

// The KYVHash program for the window, built for the device: "clCreateProgramWithSource
// (KYVHash): {}", or "building kyvhash.cl (window {}) failed: {}" with the status and the build
// log on lines of its own (or " (build log unavailable: {})" on the first line).
[[nodiscard]] std::expected<Program, std::string> build_program(const Cl& cl, cl_context context,
                                                                cl_device_id device,
                                                                WindowCode window);

// The built program's two kernels into `built`, each with the local size of its own launches
// (a runtime may allow the batch kernel a smaller group): "clCreateKernel {}: {}" with the
// kernel's name.
[[nodiscard]] std::expected<void, std::string> create_kernels(const Cl& cl, cl_device_id device,
                                                              KyvProgram& built);

}  // namespace backend::opencl
