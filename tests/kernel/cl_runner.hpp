// A small OpenCL harness for the kernel tests on a real runtime (PoCL on this machine): the
// first device of the first platform that has one, a program built from source with options,
// buffers and one-dimensional launches. Test-only; the miner has its own backend.
//
// Every failure throws std::runtime_error naming the call and the status (and the build log for
// a failed build); tests let it fail them. One Runner belongs to one thread.
#pragma once

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kyv::cl_test {

struct Handles;

class Buffer {
 public:
  Buffer(cl_context context, std::size_t bytes, const void* init);
  Buffer(Buffer&&) noexcept;
  Buffer& operator=(Buffer&&) noexcept;
  ~Buffer();
  [[nodiscard]] cl_mem get() const { return mem_; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  cl_mem mem_ = nullptr;
  std::size_t bytes_ = 0;
};

class Program {
 public:
  Program(cl_context context, cl_device_id device, const std::string& source,
          const std::string& options);
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  ~Program();
  [[nodiscard]] cl_program get() const { return program_; }

 private:
  cl_program program_ = nullptr;
};

// One argument of a launch: a buffer or a 32-bit value.
struct Arg {
  const Buffer* buffer = nullptr;
  std::uint32_t value = 0;
  Arg(const Buffer& b) : buffer(&b) {}  // NOLINT: implicit on purpose, for argument lists
  Arg(std::uint32_t v) : value(v) {}    // NOLINT
};

class Runner {
 public:
  Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  [[nodiscard]] std::string device_name() const;
  // Builds `source` with `options`; throws with the build log on failure.
  [[nodiscard]] Program build(const std::string& source, const std::string& options) const;
  // The build log text of a failed build, or empty when it builds.
  [[nodiscard]] std::string build_error(const std::string& source,
                                        const std::string& options) const;

  [[nodiscard]] Buffer buffer(std::size_t bytes, const void* init = nullptr) const;
  template <class T>
  [[nodiscard]] Buffer buffer(const std::vector<T>& v) const {
    return buffer(v.size() * sizeof(T), v.data());
  }
  // Runs kernel `name` of `program` over `global` work items (work-group size `local`, 0 leaves
  // it to the runtime) and waits for it.
  void run(const Program& program, const char* name, std::size_t global,
           const std::vector<Arg>& args, std::size_t local = 0) const;
  void read(const Buffer& b, void* out, std::size_t bytes) const;
  template <class T>
  [[nodiscard]] std::vector<T> read(const Buffer& b) const {
    std::vector<T> v(b.bytes() / sizeof(T));
    read(b, v.data(), v.size() * sizeof(T));
    return v;
  }

 private:
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
};

}  // namespace kyv::cl_test
