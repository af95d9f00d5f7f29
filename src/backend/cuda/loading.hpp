#pragma once
// Loading a CUDA kernel module for a card (its machine code first, the driver's compile of the
// PTX text as the fallback), the read-back check of the curve tables a card built for itself,
// and the text of a table allocation the card refuses. All run on the GPU worker's thread with
// the backend held exclusively.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/cuda/cuda.hpp"
#include "backend/cuda/modules.hpp"

namespace backend::cuda {

// Loads module `stem` for the backend's card: the machine code `pick_sass` chooses for its
// compute capability, else the PTX text `ptx` compiled by the driver. Reports, not errors, to
// the backend's output: "[gpu] {name}: the machine code for sm_{} is damaged ({})" and "... would
// not load ({}) - the driver compiles the kernel instead" as error lines; without machine code,
// once per backend, the text line "[gpu] {name}: this build has no machine code for sm_{cc} -
// the driver compiles the kernel, which takes up to a minute where it has not cached it".
// Any fallback sets the backend's notice flag. The error is "could not load the KYVHash kernel
// {stem}: {}" with the driver error of the PTX load.
[[nodiscard]] std::expected<std::shared_ptr<Module>, std::string> load_module(CudaBackend& backend,
                                                                              std::string_view stem,
                                                                              std::string_view ptx);
// The same with the machine code given (none: the PTX path), for tests of the image handling.
[[nodiscard]] std::expected<std::shared_ptr<Module>, std::string> load_module(
    CudaBackend& backend, std::string_view stem, std::string_view ptx,
    const std::optional<SassModule>& image);

// One row of a curve's table as the card built it: `size` 8-word entries, the first `count`
// holding k * 2^bit * P for k = 1 ... count.
struct TableRow {
  std::uint64_t size;
  std::uint64_t count;
  std::uint32_t bit;
};

// Reads three points of every row of the four curves (entries 0, count / 2 and count - 1), curve
// 0's table starting at word `base` of `tables` and the curves following each other, with one
// wait on the stream, and compares them with kyvhash::gpu_point. Errors, the first that occurs:
// "dtoh: {}", "synchronize: {}", the library's text for a point it has not, "the tables built on
// the card are wrong: curve {}, row {}, point {}". A refused read still waits for the reads
// queued before it. The rows must lie inside the buffer.
[[nodiscard]] std::expected<void, std::string> check_tables(const Stream& stream,
                                                            const DeviceBuffer& tables,
                                                            std::uint64_t base,
                                                            std::span<const TableRow> rows);

// "could not allocate {} MiB for the KYVHash tables: {}" for a table of `words` 64-bit words.
[[nodiscard]] std::string table_allocation_error(std::uint64_t words, std::string_view driver);

}  // namespace backend::cuda

namespace backend::cuda {

// Launch geometry in blocks of 64 threads, computed in 64 bits: a scan of `count` nonces at
// `per_thread` a work item (4,294,967,295 nonces at 1 give 67,108,864 blocks), and a row build of
// `count` entries, at least 1 block and at most 8 a multiprocessor.
[[nodiscard]] std::uint64_t scan_blocks(std::uint32_t count, std::uint32_t per_thread);
[[nodiscard]] std::uint64_t row_blocks(std::uint64_t count, std::uint32_t multiprocessors);

}  // namespace backend::cuda
