// OpenClBackend's batch hash for the card self-test: whole 80-byte headers through
// kyvhash_batch.
#include <string>
#include <vector>

#include "backend/opencl/opencl.hpp"

namespace backend::opencl {

namespace {

constexpr std::size_t BATCH_HEADER_BYTES = 80;
constexpr std::size_t DIGEST_BYTES = 32;

}  // namespace

std::expected<std::vector<consensus::Hash>, std::string> OpenClBackend::kyv_batch(
    std::span<const consensus::Header> headers) {
  const auto table_or = built_table();
  if (!table_or) {
    return std::unexpected(table_or.error());
  }
  const Cl& cl = **table_or;
  if (headers.empty()) {
    return std::vector<consensus::Hash>{};
  }
  if (headers.size() > 0xFFFFFFFFu / BATCH_HEADER_BYTES) {
    return std::unexpected("a batch of " + std::to_string(headers.size()) +
                           " headers is too large");
  }
  const auto n = static_cast<std::uint32_t>(headers.size());
  auto in = Mem::create(context_.get(), CL_MEM_READ_ONLY, n * BATCH_HEADER_BYTES, "headers");
  if (!in) {
    return std::unexpected(std::move(in.error()));
  }
  auto out = Mem::create(context_.get(), CL_MEM_READ_WRITE, n * DIGEST_BYTES, "digests");
  if (!out) {
    return std::unexpected(std::move(out.error()));
  }
  const std::span<const std::uint8_t> bytes(headers.front().data(), n * BATCH_HEADER_BYTES);
  if (auto written = write_blocking(in->get(), bytes, "headers"); !written) {
    return std::unexpected(std::move(written.error()));
  }
  const ClArg args[] = {ClArg::of_buffer(program_->tables.get()), ClArg::of_buffer(in->get()),
                        ClArg::of_u32(n), ClArg::of_buffer(out->get())};
  if (auto set = set_args(program_->batch.get(), args); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto queued = launch(queue_.get(), program_->batch.get(), n, program_->batch_local, nullptr);
      !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  std::vector<consensus::Hash> digests(n);
  if (auto read = call("read digests", cl.enqueue_read_buffer, queue_.get(), out->get(), CL_TRUE, 0,
                       n * DIGEST_BYTES, digests.data(), 0, nullptr, nullptr);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto done = call("clFinish", cl.finish, queue_.get()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return digests;
}

}  // namespace backend::opencl
