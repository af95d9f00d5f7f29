// CudaBackend's batch hash for the card self-test: whole 80-byte headers through kyvhash_batch.
#include <string>
#include <vector>

#include "backend/cuda/cuda.hpp"

namespace backend::cuda {

namespace {

// Hashes a list of headers in one kernel launch and returns one digest per header. Upload, launch
// and copy back are queued on the backend's one stream, so they run in that order, and the host
// waits for them at the end. It uses the tables and the batch entry point that prepare_kyvhash
// leaves in kernel_, so a window has to be prepared first.
constexpr std::size_t BATCH_HEADER_BYTES = 80;
constexpr std::size_t BATCH_DIGEST_BYTES = 32;
constexpr unsigned BATCH_BLOCK = 64;

}  // namespace

std::expected<std::vector<consensus::Hash>, std::string> CudaBackend::kyv_batch(
    std::span<const consensus::Header> headers) {
  if (!kernel_) {
    return std::unexpected(std::string("KYVHash kernel not loaded"));
  }
  // An empty batch succeeds with no digests, before any zero-byte buffer or zero-block launch is
  // asked for.
  if (headers.empty()) {
    return std::vector<consensus::Hash>{};
  }
  // The limit is 53,687,091 headers: their 4,294,967,280 bytes still fit 32 bits, so narrowing the
  // count below loses nothing.
  if (headers.size() > 0xFFFFFFFFu / BATCH_HEADER_BYTES) {
    return std::unexpected("a batch of " + std::to_string(headers.size()) +
                           " headers is too large");
  }
  const Cuda& cuda = ctx_->cuda();
  const auto n = static_cast<std::uint32_t>(headers.size());
  const auto fail = [&cuda](std::string_view step, CUresult code) {
    return std::unexpected(std::string(step) + ": " + driver_error(cuda, code));
  };

  // Both buffers are freed on the stream when they go, behind the work that uses them.
  auto in = DeviceBuffer::zeroed(stream_, n * BATCH_HEADER_BYTES);
  if (!in) {
    return std::unexpected("htod headers: " + in.error());
  }
  if (const CUresult rc =
          cuda.memcpy_htod_async(in->get(), headers.data(), n * BATCH_HEADER_BYTES, stream_.handle);
      rc != CUDA_SUCCESS) {
    return fail("htod headers", rc);
  }
  auto out = DeviceBuffer::zeroed(stream_, n * BATCH_DIGEST_BYTES);
  if (!out) {
    return std::unexpected("alloc digests: " + out.error());
  }

  if (auto bound = ctx_->bind(); !bound) {
    return std::unexpected("kyvhash_batch launch: " + bound.error());
  }
  CUdeviceptr tables = kernel_->tables.get();
  CUdeviceptr in_ptr = in->get();
  CUdeviceptr out_ptr = out->get();
  std::uint32_t count = n;
  void* args[] = {&tables, &in_ptr, &count, &out_ptr};
  const std::uint32_t per_thread = kernel_->nonces_per_thread == 0 ? 1 : kernel_->nonces_per_thread;
  // Both divisions round up so the last headers get a thread: 1000 headers at 4 a thread take 250
  // threads, hence 4 blocks of 64.
  const std::uint32_t threads = (n + per_thread - 1) / per_thread;
  const unsigned blocks = (threads + BATCH_BLOCK - 1) / BATCH_BLOCK;
  if (const CUresult rc = cuda.launch_kernel(kernel_->batch.handle, blocks, 1, 1, BATCH_BLOCK, 1, 1,
                                             0, stream_.handle, args, nullptr);
      rc != CUDA_SUCCESS) {
    return fail("kyvhash_batch launch", rc);
  }

  // Sized up front because the copy writes raw bytes over the elements, which relies on a Hash
  // being exactly 32 bytes.
  std::vector<consensus::Hash> digests(n);
  if (const CUresult rc = cuda.memcpy_dtoh_async(digests.data(), out->get(), n * BATCH_DIGEST_BYTES,
                                                 stream_.handle);
      rc != CUDA_SUCCESS) {
    return fail("dtoh digests", rc);
  }
  // The copy is only queued until this returns, so the digests must not be read earlier.
  if (const CUresult rc = cuda.stream_synchronize(stream_.handle); rc != CUDA_SUCCESS) {
    return fail("synchronize", rc);
  }
  return digests;
}

}  // namespace backend::cuda
