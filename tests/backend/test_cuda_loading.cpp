// Loading a kernel module for a CUDA card and checking the curve tables it built, against the
// scripted driver of tests/backend/fake_cuda: the image choice and its fallbacks with their
// reports, and the read-back of sample points against the library.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backend/cuda/cuda.hpp"
#include "backend/cuda/loading.hpp"
#include "fake_cuda_fixture.hpp"
#include "kyvhash/lib.hpp"
#include "platform/dynlib.hpp"

namespace {

using backend::cuda::CudaBackend;
using backend::cuda::SassModule;

// Both entries match the names elf_image() writes, so the lookups of kyvhash_scan and
// kyvhash_batch succeed whether a module came from machine code or from PTX. There is deliberately
// no kyvhash_build_row here, and the image choice test needs its lookup to fail.
constexpr std::string_view PTX =
    ".version 8.0\n.target sm_75\n.visible .entry kyvhash_scan(\n)\n{\nret;\n}\n"
    ".visible .entry kyvhash_batch(\n)\n{\nret;\n}\n";

// An ELF image as the fake driver reads one: the header, then the entry names.
std::vector<std::uint8_t> elf_image() {
  // 0x40 bytes is the size of a 64-bit ELF header. Apart from the magic and the section table
  // offset it stays zero.
  std::vector<std::uint8_t> elf(0x40, 0);
  // The literal is split because E is a hex digit: written as one string, the escape would run on
  // and take the E into it.
  std::memcpy(elf.data(),
              "\x7f"
              "ELF",
              4);
  for (const char* name : {"kyvhash_scan", "kyvhash_batch"}) {
    // The + 1 copies the terminating zero too, which keeps the two names apart as C strings.
    elf.insert(elf.end(), name, name + std::strlen(name) + 1);
  }
  // 64 header bytes, 13 for kyvhash_scan and 14 for kyvhash_batch, each with its zero, give 91.
  // That value goes to offset 0x28, where a 64-bit ELF header keeps the section table offset.
  const std::uint64_t end = elf.size();  // no sections: the table starts at the end
  std::memcpy(elf.data() + 0x28, &end, 8);
  return elf;
}

std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data) {
  z_stream stream{};
  // Negative window bits select a raw deflate stream, with neither zlib header nor checksum, so
  // damage can show only in the stream itself or in its length.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, which lets the single Z_FINISH call below reach
  // Z_STREAM_END.
  std::vector<std::uint8_t> out(deflateBound(&stream, data.size()));
  // The cast only satisfies zlib's non-const input pointer; deflate reads this memory and does not
  // write it.
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Without the cut, the unused tail would follow the
  // stream as extra bytes and the good image would no longer be exact.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class CudaLoading : public FakeCudaTest {};

// The text names sm_80, so only tests that open a card of capability 80 can compare their output
// with it.
const std::string NOTICE =
    "[gpu] Card: this build has no machine code for sm_80 - the driver compiles the kernel, "
    "which takes up to a minute where it has not cached it\n";

TEST_F(CudaLoading, ImageChoiceAndFallbacks) {
  const auto good = raw_deflate(elf_image());
  auto damaged = good;
  // Half a stream never reaches its final block, so unpacking runs out of input; this is what the
  // expected "the stream ends early" reports.
  damaged.resize(damaged.size() / 2);
  struct Case {
    const char* what;
    int cc;
    std::string script;
    std::optional<std::vector<std::uint8_t>> image;  // none: no image for the card
    bool json;
    // Both counts are for the one case and take in successful loads only: a refused image gives 0
    // here and 1 for the PTX, and a refused PTX leaves both at 0.
    long elf_loads;
    long ptx_loads;
    std::string out;
    std::string err;
    std::string error;  // empty: a module is loaded
  };
  // JSON mode silences the notice on stdout but not the reports on stderr, as the refused image
  // shows. After a report about an image the notice is not printed as well, even with JSON off.
  const std::vector<Case> cases = {
      {"exact image", 86, "", good, false, 1, 0, "", "", ""},
      {"no image", 80, "", std::nullopt, false, 0, 1, NOTICE, "", ""},
      {"no image, JSON mode", 80, "", std::nullopt, true, 0, 1, "", "", ""},
      {"damaged image", 86, "", damaged, false, 0, 1, "",
       "[gpu] Card: the machine code for sm_86 is damaged (the stream ends early)\n", ""},
      {"refused image", 86, "fail=cuModuleLoadData.elf:0:200", good, true, 0, 1, "",
       "[gpu] Card: the machine code for sm_86 would not load (DriverError("
       "CUDA_ERROR_INVALID_IMAGE, \"device kernel image is invalid\")) - the driver compiles the "
       "kernel instead\n",
       ""},
      {"PTX refused", 80, "fail=cuModuleLoadData.ptx:0:218", std::nullopt, true, 0, 0, "", "",
       "could not load the KYVHash kernel kyvhash_w16: DriverError(CUDA_ERROR_INVALID_PTX, \"a "
       "PTX JIT compilation failed\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = open(c.cc, c.script, c.json);
    ASSERT_TRUE(backend);
    std::optional<SassModule> image;
    if (c.image) {
      // The image is labelled 86, which agrees with the table: each case that has an image also
      // opens a card of capability 86.
      image = SassModule{"kyvhash_w16", 86, *c.image};
    }
    // Only the load runs between the captures, so nothing printed while the card is opened can
    // enter the comparison.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto loaded = backend::cuda::load_module(*backend, "kyvhash_w16", PTX, image);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      ASSERT_NE(*loaded, nullptr);
      void* function = nullptr;
      EXPECT_EQ(cuda_->module_get_function(reinterpret_cast<backend::cuda::CUfunction*>(&function),
                                           (*loaded)->get(), "kyvhash_scan"),
                0);
      // Neither the image nor the PTX has this entry. The failing lookup shows that the module
      // answers by the names it holds and does not accept just any name.
      EXPECT_NE(cuda_->module_get_function(reinterpret_cast<backend::cuda::CUfunction*>(&function),
                                           (*loaded)->get(), "kyvhash_build_row"),
                0);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.error);
    }
    EXPECT_EQ(count("module_load.elf"), c.elf_loads);
    EXPECT_EQ(count("module_load.ptx"), c.ptx_loads);
    // Overwriting the result destroys the module it held while the backend is still open, so the
    // unload is already recorded when the counts are compared. After a failed load there is
    // nothing to release and the counts must agree as well.
    loaded = std::unexpected(std::string());
    EXPECT_EQ(count("module_load"), count("module_unload"));
  }
}

TEST_F(CudaLoading, NoticeOnceABackendAfterAnyFallback) {
  auto damaged = raw_deflate(elf_image());
  // Here the stream has its full length, unlike the halved one above: its last byte is inverted
  // and one more byte follows it.
  damaged.back() ^= 0xFF;
  damaged.push_back(1);  // bytes after the stream's end
  auto backend = open(86);
  ASSERT_TRUE(backend);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(backend::cuda::load_module(*backend, "kyvhash_w16", PTX,
                                         SassModule{"kyvhash_w16", 86, damaged}));
  // Without an image this load would normally print the notice. The empty stdout below shows that
  // the report about the damaged image has already used up the one message this backend gives.
  EXPECT_TRUE(backend::cuda::load_module(*backend, "kyvhash_build", PTX, std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is damaged"), std::string::npos);

  // A fresh backend on a card without images shows the notice on its first load only.
  auto other = open(80);
  ASSERT_TRUE(other);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(backend::cuda::load_module(*other, "kyvhash_w16", PTX, std::nullopt));
  EXPECT_TRUE(backend::cuda::load_module(*other, "kyvhash_build", PTX, std::nullopt));
  // Comparing with exactly one copy of the text proves that the second load added nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), NOTICE);
}

TEST_F(CudaLoading, EmbeddedImagesNearestOlderArchitecture) {
  // The card is asked for as capability 87, and an image built for an older architecture may be
  // the answer. A build without embedded images returns nothing, and there is then nothing to
  // test.
  const auto image = backend::cuda::pick_sass("kyvhash_w16", 87);
  if (!image) {
    GTEST_SKIP() << "this build carries no machine code";
  }
  auto backend = open(87);
  ASSERT_TRUE(backend);
  const auto ptx = backend::cuda::kyvhash_ptx(backend::WindowCode{16});
  ASSERT_TRUE(ptx) << ptx.error();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // With the image argument left out, load_module looks for an embedded image itself. An explicit
  // std::nullopt, as used further down, means there is no image and forces the PTX.
  auto loaded = backend::cuda::load_module(*backend, "kyvhash_w16", *ptx);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(count("module_load.elf"), 1);
  void* function = nullptr;
  for (const char* name : {"kyvhash_scan", "kyvhash_batch"}) {
    EXPECT_EQ(cuda_->module_get_function(reinterpret_cast<backend::cuda::CUfunction*>(&function),
                                         (*loaded)->get(), name),
              0)
        << name;
  }

  // The PTX text offers the same entry points to the driver's compile; a successful machine-code
  // load left the notice to be shown.
  testing::internal::CaptureStdout();
  auto from_ptx = backend::cuda::load_module(*backend, "kyvhash_w16", *ptx, std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("no machine code for sm_87"),
            std::string::npos);
  ASSERT_TRUE(from_ptx) << from_ptx.error();
  EXPECT_EQ(cuda_->module_get_function(reinterpret_cast<backend::cuda::CUfunction*>(&function),
                                       (*from_ptx)->get(), "kyvhash_batch"),
            0);
}

// --- check_tables ---------------------------------------------------------------------------

class CudaTableCheck : public CudaLoading {
 protected:
  // Rows of a plan: sizes with padding, a row of one point, bits apart.
  const std::vector<backend::cuda::TableRow> rows_ = {{4, 4, 0}, {3, 1, 8}, {6, 5, 16}, {2, 2, 40}};
  // The offset is not zero, so a check that ignored it would read the wrong words. 24 words are
  // the room of three points at 8 words each.
  static constexpr std::uint64_t BASE = 24;  // words before curve 0

  // Padding counts, since size is summed and not count: (4 + 3 + 6 + 2) * 8 = 120 words a curve.
  std::uint64_t curve_words() const {
    std::uint64_t words = 0;
    for (const auto& row : rows_) {
      words += row.size * 8;
    }
    return words;
  }
  // The word offset of curve c, row r, entry e.
  std::uint64_t at(std::size_t c, std::size_t r, std::uint64_t e) const {
    // Curves lie one after another, each with its rows in plan order. For curve 2, row 2, entry 2
    // this gives 24 + 2 * 120 + (4 + 3) * 8 + 2 * 8 = 336.
    std::uint64_t words = BASE + c * curve_words();
    for (std::size_t i = 0; i < r; ++i) {
      words += rows_[i].size * 8;
    }
    return words + e * 8;
  }
  // The table as the card should have built it.
  std::vector<std::uint64_t> table() const {
    // 24 + 4 * 120 + 8 = 512 words, the last 8 lying beyond the final curve. Whatever the loops do
    // not fill, padding included, stays zero.
    std::vector<std::uint64_t> words(BASE + 4 * curve_words() + 8, 0);
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t r = 0; r < rows_.size(); ++r) {
        // Points are numbered from 1 and entries from 0, so point k is stored in entry k - 1.
        for (std::uint64_t k = 1; k <= rows_[r].count; ++k) {
          const auto point = kyvhash::gpu_point(c, rows_[r].bit, k);
          EXPECT_TRUE(point) << point.error();
          std::copy(point->begin(), point->end(), words.begin() + at(c, r, k - 1));
        }
      }
    }
    return words;
  }
  std::expected<void, std::string> check(const std::vector<std::uint64_t>& words,
                                         const std::string& script = "") {
    configure("devices=1;" + script);
    std::expected<void, std::string> result;
    {
      // The driver is initialised here, not by an earlier test that happened to open a card.
      EXPECT_EQ(cuda_->init(0), 0);
      auto ctx = backend::cuda::Context::retain(*cuda_, 0);
      if (!ctx) {
        ADD_FAILURE() << ctx.error();
        return std::unexpected(ctx.error());
      }
      const backend::cuda::Stream stream{*ctx, nullptr};
      auto buffer = backend::cuda::DeviceBuffer::zeroed(stream, words.size() * 8);
      EXPECT_TRUE(buffer) << buffer.error();
      EXPECT_EQ(cuda_->memcpy_htod_async(buffer->get(), words.data(), words.size() * 8, nullptr),
                0);
      // The setup above may use the same driver calls, so the counters are noted here and only the
      // difference is charged to check_tables.
      const unsigned syncs = calls("cuStreamSynchronize");
      const unsigned reads = calls("cuMemcpyDtoHAsync_v2");
      result = backend::cuda::check_tables(stream, *buffer, BASE, rows_);
      // A scripted failure cuts the sequence short, so the exact counts hold for runs without a
      // script only.
      if (script.empty()) {
        EXPECT_EQ(calls("cuStreamSynchronize") - syncs, 1u);
        // Three samples in each of four curves make 12 reads a row, 48 for the four rows, and a
        // row of one point is no exception. The single synchronize shows that all reads are queued
        // before the one wait.
        EXPECT_EQ(calls("cuMemcpyDtoHAsync_v2") - reads, 12 * rows_.size());
      }
    }
    // The inner block has ended, so the buffer and the context are already destroyed; comparing
    // inside it would find them still held.
    EXPECT_EQ(count("alloc"), count("free"));
    EXPECT_EQ(count("retain"), count("release"));
    return result;
  }
};

TEST_F(CudaTableCheck, SamplesOfEveryRowAgainstTheLibrary) {
  const auto good = table();
  // The untouched table must pass first, or the failures below could not be put down to the
  // flipped bit.
  const auto passed = check(good);
  EXPECT_TRUE(passed) << passed.error();

  struct Case {
    const char* what;
    std::size_t curve, row;
    std::uint64_t entry;
    const char* error;  // nullptr: the check still passes
  };
  // Messages count curves and rows from 0 but points from 1, so entry 2 is reported as point 3.
  // With five points the middle sample is 5 / 2 + 1 = 3; entry 1 of that row is point 2, which no
  // sample reads.
  const std::vector<Case> cases = {
      {"first entry", 0, 0, 0, "the tables built on the card are wrong: curve 0, row 0, point 1"},
      {"middle entry, k = count / 2 + 1", 2, 2, 2,
       "the tables built on the card are wrong: curve 2, row 2, point 3"},
      {"last entry", 3, 3, 1, "the tables built on the card are wrong: curve 3, row 3, point 2"},
      {"the one point of a row", 1, 1, 0,
       "the tables built on the card are wrong: curve 1, row 1, point 1"},
      {"an entry no sample reads", 0, 2, 1, nullptr},
      {"padding after a row", 0, 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto words = good;
    // Flipping the lowest bit of the sixth of eight words makes sure the whole point is compared,
    // not just its first words.
    words[at(c.curve, c.row, c.entry) + 5] ^= 1;
    const auto result = check(words);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }

  // Of two wrong samples the first read is named.
  auto twice = good;
  // The pair also fixes the reading order: going row by row across the curves would meet curve 3,
  // row 0 first, whereas going curve by curve meets curve 2, row 2 first.
  twice[at(2, 2, 2)] ^= 1;
  twice[at(3, 0, 0)] ^= 1;
  const auto first = check(twice);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "the tables built on the card are wrong: curve 2, row 2, point 3");
}

TEST_F(CudaTableCheck, DriverFailures) {
  const auto good = table();
  // The seventh read is the one refused. The script gives no error code here, and the driver then
  // answers out of memory.
  const auto read = check(good, "fail=cuMemcpyDtoHAsync_v2:7");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "dtoh: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")");
  // The six reads queued before the refused one land in the check's own memory: it waits for
  // them before it returns.
  EXPECT_EQ(calls("cuStreamSynchronize"), 1u);
  const auto wait = check(good, "fail=cuStreamSynchronize:1:700");
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error(),
            "synchronize: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory access was "
            "encountered\")");
}

TEST(CudaTableAllocation, ErrorText) {
  // The count is in 8-byte words: 131072 of them are 1 MiB. The 5 extra words add 40 bytes, which
  // the rounding down to whole MiB drops.
  EXPECT_EQ(backend::cuda::table_allocation_error(3 * 131072 + 5, "E"),
            "could not allocate 3 MiB for the KYVHash tables: E");
}

}  // namespace
