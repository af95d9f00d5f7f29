#include "backend/cuda/loading.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include "kyvhash/lib.hpp"
#include "shared/output.hpp"

namespace backend::cuda {

namespace {

constexpr std::size_t POINT_WORDS = 8;
constexpr std::size_t CURVES = 4;

// A whole raw-deflate stream (no header, no output limit), or zlib's words for why not.
std::expected<std::vector<std::uint8_t>, std::string> inflate_raw(
    std::span<const std::uint8_t> data) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) {
    return std::unexpected(std::string("inflateInit2 failed"));
  }
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 1 << 16> chunk{};
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      break;  // the input ended before the stream did
    }
  }
  const std::string why = stream.msg != nullptr ? stream.msg : "";
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    return std::unexpected(why.empty() ? std::string("the stream ends early") : why);
  }
  if (stream.avail_in != 0) {
    return std::unexpected(std::string("bytes after the end of the stream"));
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<Module>, std::string> load_module(CudaBackend& backend,
                                                                std::string_view stem,
                                                                std::string_view ptx) {
  return load_module(backend, stem, ptx, pick_sass(stem, backend.compute_capability()));
}

std::expected<std::shared_ptr<Module>, std::string> load_module(
    CudaBackend& backend, std::string_view stem, std::string_view ptx,
    const std::optional<SassModule>& image) {
  const Cuda& cuda = backend.ctx_->cuda();
  const std::string label = "[gpu] " + backend.name_ + ": ";
  if (auto bound = backend.ctx_->bind(); !bound) {
    return std::unexpected("could not load the KYVHash kernel " + std::string(stem) + ": " +
                           bound.error());
  }
  if (image) {
    const std::string sm = "sm_" + std::to_string(image->sm);
    if (auto bytes = inflate_raw(image->data); !bytes) {
      backend.output_->error(label + "the machine code for " + sm + " is damaged (" +
                             bytes.error() + ")");
    } else {
      CUmodule module = nullptr;
      const CUresult rc = cuda.module_load_data(&module, bytes->data());
      if (rc == CUDA_SUCCESS) {
        return std::make_shared<Module>(backend.ctx_, module);
      }
      backend.output_->error(label + "the machine code for " + sm + " would not load (" +
                             driver_error(cuda, rc) + ") - the driver compiles the kernel instead");
    }
  } else if (!backend.warned_no_sass_) {
    backend.output_->line(label + "this build has no machine code for sm_" +
                          std::to_string(backend.compute_capability_) +
                          " - the driver compiles the kernel, which takes up to a minute where it "
                          "has not cached it");
  }
  backend.warned_no_sass_ = true;

  const std::string text(ptx);  // the driver reads the PTX up to its NUL
  CUmodule module = nullptr;
  if (const CUresult rc = cuda.module_load_data(&module, text.c_str()); rc != CUDA_SUCCESS) {
    return std::unexpected("could not load the KYVHash kernel " + std::string(stem) + ": " +
                           driver_error(cuda, rc));
  }
  return std::make_shared<Module>(backend.ctx_, module);
}

std::expected<void, std::string> check_tables(const Stream& stream, const DeviceBuffer& tables,
                                              std::uint64_t base, std::span<const TableRow> rows) {
  const Cuda& cuda = stream.ctx->cuda();
  if (auto bound = stream.ctx->bind(); !bound) {
    return std::unexpected("dtoh: " + bound.error());
  }
  struct Sample {
    std::size_t curve;
    std::size_t row;
    std::uint64_t k;
    std::uint32_t bit;
  };
  std::uint64_t curve_words = 0;
  for (const TableRow& row : rows) {
    curve_words += row.size * POINT_WORDS;
  }
  std::vector<Sample> samples;
  samples.reserve(CURVES * rows.size() * 3);
  std::vector<std::array<std::uint64_t, POINT_WORDS>> points(CURVES * rows.size() * 3);
  for (std::size_t c = 0; c < CURVES; ++c) {
    std::uint64_t first = base + c * curve_words;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const TableRow& row = rows[r];
      for (const std::uint64_t entry : {std::uint64_t{0}, row.count / 2, row.count - 1}) {
        auto& point = points[samples.size()];
        const CUdeviceptr at = tables.get() + (first + entry * POINT_WORDS) * sizeof(std::uint64_t);
        if (const CUresult rc =
                cuda.memcpy_dtoh_async(point.data(), at, sizeof point, stream.handle);
            rc != CUDA_SUCCESS) {
          // The reads already queued write into `points`: they end before it goes.
          (void)cuda.stream_synchronize(stream.handle);
          return std::unexpected("dtoh: " + driver_error(cuda, rc));
        }
        samples.push_back({c, r, entry + 1, row.bit});
      }
      first += row.size * POINT_WORDS;
    }
  }
  if (auto bound = stream.ctx->bind(); !bound) {
    return std::unexpected("synchronize: " + bound.error());
  }
  if (const CUresult rc = cuda.stream_synchronize(stream.handle); rc != CUDA_SUCCESS) {
    return std::unexpected("synchronize: " + driver_error(cuda, rc));
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const auto expected = kyvhash::gpu_point(s.curve, s.bit, s.k);
    if (!expected) {
      return std::unexpected(expected.error());
    }
    if (*expected != points[i]) {
      return std::unexpected("the tables built on the card are wrong: curve " +
                             std::to_string(s.curve) + ", row " + std::to_string(s.row) +
                             ", point " + std::to_string(s.k));
    }
  }
  return {};
}

std::string table_allocation_error(std::uint64_t words, std::string_view driver) {
  return "could not allocate " + std::to_string(words * 8 / 1048576) +
         " MiB for the KYVHash tables: " + std::string(driver);
}

}  // namespace backend::cuda
