// KYVHash on a scripted CUDA card (tests/backend/fake_cuda, which runs the kernels through the
// host build of the kernel text at the module's window, 16 or 18): preparation end to end with
// its failures, the launch geometry, and scans through the two slots against the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cuda/cuda.hpp"
#include "backend/cuda/loading.hpp"
#include "fake_cuda_fixture.hpp"
#include "platform/dynlib.hpp"
#include "support/window_codes.hpp"
#include "tuning/tuning.hpp"

namespace {

using backend::cuda::CudaBackend;
using testing_support::codes;

constexpr std::uint64_t TABLE_BYTES = 302067712;  // window 16
constexpr std::uint64_t RESERVE = 268435456;
// The stand-in driver keeps the rows it builds, up to window 16's (4 curves of 16 rows of 65,535
// points), and copies them to a later card: the cases here prepare window 16 on some twenty
// cards, and building its rows on the host took most of their time.
const std::string KEEP_ROWS = "keep_rows=" + std::to_string(4 * 16 * 65535 * 64) + ";";

class CudaKyvhash : public FakeCudaTest {
 protected:
  // One card of capability 8.0 (no machine code: the PTX path) with 5 multiprocessors.
  std::unique_ptr<CudaBackend> open(const std::string& extra = "") {
    configure("devices=1;attr.0.75=8;attr.0.76=0;attr.0.16=5;occupancy=3;" + KEEP_ROWS + extra);
    auto opened = CudaBackend::create(*cuda_, 0, shared::process_output(false));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }
  void expect_balanced() {
    EXPECT_EQ(count("alloc"), count("free"));
    EXPECT_EQ(count("host_alloc"), count("host_free"));
    EXPECT_EQ(count("event_create"), count("event_destroy"));
    EXPECT_EQ(count("module_load"), count("module_unload"));
    EXPECT_EQ(count("retain"), count("release"));
  }
};

TEST(CudaGeometry, BlocksIn64Bits) {
  struct Case {
    std::uint32_t count, per_thread;
    std::uint64_t blocks;
  };
  for (const Case& c : std::vector<Case>{{1000, 1, 16},
                                         {1000, 16, 1},
                                         {1, 1, 1},
                                         {64, 1, 1},
                                         {65, 1, 2},
                                         {0xFFFFFFFFu, 1, 67108864},
                                         {0xFFFFFFFFu, 16, 4194304}}) {
    EXPECT_EQ(backend::cuda::scan_blocks(c.count, c.per_thread), c.blocks)
        << c.count << " at " << c.per_thread;
  }
  EXPECT_EQ(backend::cuda::row_blocks(65535, 30), 240u);
  EXPECT_EQ(backend::cuda::row_blocks(63, 30), 1u);
  EXPECT_EQ(backend::cuda::row_blocks(0, 30), 1u);
  EXPECT_EQ(backend::cuda::row_blocks(640, 30), 10u);
}

TEST_F(CudaKyvhash, PreparesWindow16AndAgain) {
  {
    auto card = open();
    ASSERT_TRUE(card);
    testing::internal::CaptureStdout();
    const auto prepared = card->prepare_kyvhash(backend::WindowCode{16});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(card->supports(shared::ALGO_KYVHASH));
    EXPECT_EQ(card->kyvhash_window(), backend::WindowCode{16});
    EXPECT_EQ(card->launch_granule(shared::ALGO_KYVHASH), 64u * 3 * 5);
    EXPECT_EQ(card->launch_granule(shared::ALGO_SHA256D), 1u);
    EXPECT_EQ(count("launch.kyvhash_build_row"), 64);  // 16 rows of four curves
    EXPECT_EQ(count("grid.kyvhash_build_row"), 40);    // 8 a multiprocessor
    EXPECT_EQ(count("module_load.ptx"), 2);            // the window's and the row builder's
    EXPECT_GE(count("launch.kyvhash_batch"), 1);       // the self-test
    EXPECT_GE(count("launch.kyvhash_scan"), 3);
    EXPECT_EQ(card->in_flight(), 0u);

    // Again: everything rebuilt, the row builder's module kept.
    const auto again = card->prepare_kyvhash(backend::WindowCode{16});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(count("module_load.ptx"), 3);
    EXPECT_EQ(count("launch.kyvhash_build_row"), 128);
  }
  expect_balanced();
}

// --- memory on cards of real shapes ------------------------------------------------------------

// The device memory the two launch slots take when a card opens.
constexpr std::uint64_t SLOT_BYTES =
    backend::MAX_IN_FLIGHT *
    (backend::cuda::HEADER_BYTES + backend::cuda::TARGET_BYTES + 4 * backend::cuda::HIT_WORDS);

// The frame the build's assembler gave an entry point in a machine-code image; 0 without one.
std::uint64_t assembler_frame(std::string_view stem, std::uint32_t sm, std::string_view entry) {
  for (const auto& row : backend::cuda::FRAME_TABLE) {
    if (row.stem == stem && row.sm == sm && row.entry == entry) {
      return row.bytes;
    }
  }
  return 0;
}

// A card of its architecture's machine code reserves, for window 16, the largest frame of the
// entry points a launch uses for every thread it can hold.
struct Shape {
  const char* name;
  int cc;
  std::uint64_t multiprocessors;
  std::uint64_t threads;  // resident threads a multiprocessor
  [[nodiscard]] std::uint64_t frame() const {
    const auto sm = static_cast<std::uint32_t>(cc);
    return std::max({assembler_frame("kyvhash_w16", sm, "kyvhash_scan"),
                     assembler_frame("kyvhash_w16", sm, "kyvhash_batch"),
                     assembler_frame("kyvhash_build", sm, "kyvhash_build_row")});
  }
  [[nodiscard]] std::uint64_t local() const { return frame() * threads * multiprocessors; }
  [[nodiscard]] std::string script(std::uint64_t free) const {
    return "attr.0.16=" + std::to_string(multiprocessors) +
           ";attr.0.39=" + std::to_string(threads) + ";mem.0=" + std::to_string(free) + ":" +
           std::to_string(free + (4ULL << 30));
  }
};
const Shape RTX_3080{"RTX 3080 class", 86, 68, 1536};
const Shape RTX_4090{"RTX 4090 class", 89, 128, 1536};
const Shape RTX_2080{"RTX 2080 class", 75, 46, 1024};

class CudaCardMemory : public FakeCudaTest {
 protected:
  void SetUp() override {
    FakeCudaTest::SetUp();
    if (RTX_3080.frame() == 0) {
      GTEST_SKIP() << "this build carries no machine code, so no assembler's frames";
    }
  }
  std::unique_ptr<CudaBackend> open(int cc, const std::string& extra) {
    return FakeCudaTest::open(cc, KEEP_ROWS + extra);
  }
  // Window 16 on the card, its report to standard output swallowed.
  std::expected<std::chrono::nanoseconds, std::string> prepare(backend::cuda::CudaBackend& card,
                                                               std::uint32_t window = 16) {
    testing::internal::CaptureStdout();
    auto prepared = card.prepare_kyvhash(backend::WindowCode{window});
    testing::internal::GetCapturedStdout();
    return prepared;
  }
};

// Free memory that holds the tables and the reserve but not the local memory is refused before
// anything is allocated, with the figures; free memory that holds all three prepares, and the
// card then holds what was counted.
TEST_F(CudaCardMemory, TablesLocalMemoryAndReserveMustFit) {
  struct Case {
    const char* what;
    Shape shape;
    std::uint64_t free;  // before the slots
    bool fits;
  };
  const auto exactly = [](const Shape& shape) {
    return SLOT_BYTES + TABLE_BYTES + shape.local() + RESERVE;
  };
  const std::vector<Case> cases = {
      {"0.7 GB free", RTX_3080, 700'000'000, false},
      {"just enough", RTX_3080, exactly(RTX_3080), true},
      {"one byte too little", RTX_3080, exactly(RTX_3080) - 1, false},
      {"what a 3080 needs", RTX_4090, exactly(RTX_3080), false},
      {"just enough", RTX_4090, exactly(RTX_4090), true},
      {"1,024 threads a multiprocessor, just enough", RTX_2080, exactly(RTX_2080), true},
      {"1,024 threads a multiprocessor, one byte too little", RTX_2080, exactly(RTX_2080) - 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape.name) + ", " + c.what);
    {
      auto card = open(c.shape.cc, c.shape.script(c.free));
      ASSERT_TRUE(card);
      const auto prepared = prepare(*card);
      const std::uint64_t free = c.free - SLOT_BYTES;  // when the preparation asks
      if (c.fits) {
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_TRUE(card->supports(shared::ALGO_KYVHASH));
        // What the card holds once its kernels ran: the tables and the local memory counted.
        const auto memory = card->memory();
        ASSERT_TRUE(memory);
        EXPECT_EQ(memory->free, free - TABLE_BYTES - c.shape.local());
      } else {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(),
                  "window 16 needs " + std::to_string(TABLE_BYTES >> 20) + " MiB of tables, " +
                      std::to_string(c.shape.local() >> 20) + " MiB of local memory (" +
                      std::to_string(c.shape.frame()) + " bytes x " +
                      std::to_string(c.shape.threads) + " threads x " +
                      std::to_string(c.shape.multiprocessors) +
                      " multiprocessors) and the 256 MiB reserve, and the card has " +
                      std::to_string(free >> 20) + " MiB free");
        EXPECT_FALSE(card->supports(shared::ALGO_KYVHASH));
        EXPECT_EQ(card->kyvhash_window(), std::nullopt);
        EXPECT_EQ(card->launch_granule(shared::ALGO_KYVHASH), 1u);
        // Nothing allocated beyond the slots' buffers (3 a slot), nothing launched.
        EXPECT_EQ(count("alloc"), 6);
        EXPECT_EQ(count("launch.kyvhash_build_row"), 0);
      }
    }
    EXPECT_EQ(count("alloc"), count("free"));
  }
}

// The context keeps the local memory of the kernels it ran, so preparing again, or another window
// whose frames are no larger, needs only the tables and the reserve beside it.
TEST_F(CudaCardMemory, LocalMemoryHeldIsNotCountedTwice) {
  const std::uint64_t free = TABLE_BYTES + RTX_3080.local() + RESERVE;
  auto card = open(RTX_3080.cc, RTX_3080.script(SLOT_BYTES + free));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->local_memory(backend::WindowCode{16}), RTX_3080.local());
  const auto first = prepare(*card);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(card->local_memory(backend::WindowCode{16}), 0u);
  const auto again = prepare(*card);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(card->memory()->free, free - TABLE_BYTES - RTX_3080.local());
  // The signed-digit kernels' frames are larger: only the difference is still to find.
  const std::uint64_t signed_frame = std::max(assembler_frame("kyvhash_s17", 86, "kyvhash_scan"),
                                              assembler_frame("kyvhash_s17", 86, "kyvhash_batch"));
  EXPECT_EQ(card->local_memory(backend::WindowCode{117}),
            signed_frame > RTX_3080.frame()
                ? (signed_frame - RTX_3080.frame()) * RTX_3080.threads * RTX_3080.multiprocessors
                : 0);
}

// The windows a card may measure once window 16 runs on it, as the worker chooses them (its free
// memory with window 16's tables counted as room, each window's local memory as the card counts
// it): the signed-digit kernels' larger frames, counted once, are all they need beside their
// tables. A 68-multiprocessor card with 4 GiB free before mining keeps s20 and s17; free memory
// just enough for s20's tables, headroom and frames keeps it, one byte less does not.
TEST_F(CudaCardMemory, TheWindowsAMiningCardMayMeasure) {
  const auto just_enough_for_s20 = [](const Shape& shape) {
    const auto sm = static_cast<std::uint32_t>(shape.cc);
    const std::uint64_t frame = std::max(assembler_frame("kyvhash_s20", sm, "kyvhash_scan"),
                                         assembler_frame("kyvhash_s20", sm, "kyvhash_batch"));
    return SLOT_BYTES + *tuning::table_bytes(backend::WindowCode{120}) + tuning::HEADROOM_BYTES +
           frame * shape.threads * shape.multiprocessors;
  };
  struct Case {
    const char* what;
    Shape shape;
    std::uint64_t free;  // before the card opens
    std::vector<backend::WindowCode> kept;
  };
  const std::vector<Case> cases = {
      {"4 GiB free", RTX_3080, 4ULL << 30, codes({120, 117, 19, 18})},
      {"just enough for s20", RTX_3080, just_enough_for_s20(RTX_3080), codes({120, 117, 19, 18})},
      {"one byte less", RTX_3080, just_enough_for_s20(RTX_3080) - 1, codes({117, 19, 18})},
      {"4 GiB free", RTX_4090, 4ULL << 30, codes({117, 19, 18})},
      {"4 GiB free", RTX_2080, 4ULL << 30, codes({120, 117, 19, 18})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape.name) + ", " + c.what);
    auto card = open(c.shape.cc, c.shape.script(c.free));
    ASSERT_TRUE(card);
    const auto prepared = prepare(*card);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto memory = card->memory();
    ASSERT_TRUE(memory);
    EXPECT_EQ(tuning::candidates(memory->free + TABLE_BYTES,
                                 [&card](backend::WindowCode w) { return card->local_memory(w); }),
              c.kept);
  }
}

// A driver whose figures multiply past 2^64 - 1 (window 16's frame x 2^30 threads x a power of two
// of multiprocessors that makes the product a multiple of 2^64, which would wrap to nothing)
// gives local memory that fits no card, however much it says is free: window 16 is refused
// before anything is allocated, and no window is a candidate.
TEST_F(CudaCardMemory, LocalMemoryPastTheLargestFigureFitsNothing) {
  const std::uint64_t threads = 1ULL << 30;
  const std::uint64_t frame = Shape{"frame", 86, 1, threads}.frame();
  const int zeros = std::countr_zero(frame);
  ASSERT_GE(zeros, 4) << frame;  // so that the count stays within a 32-bit attribute
  const Shape absurd{"absurd", 86, 1ULL << (34 - zeros), threads};
  const std::uint64_t free = 1ULL << 62;
  {
    auto card = open(absurd.cc, absurd.script(free));
    ASSERT_TRUE(card);
    for (const auto w : tuning::CANDIDATE_ORDER) {
      EXPECT_EQ(card->local_memory(w), UINT64_MAX) << tuning::name(w);
    }
    EXPECT_EQ(tuning::candidates(UINT64_MAX,
                                 [&card](backend::WindowCode w) { return card->local_memory(w); }),
              codes({}));
    const auto prepared = prepare(*card);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "window 16 needs 288 MiB of tables, " +
                                    std::to_string(UINT64_MAX >> 20) + " MiB of local memory (" +
                                    std::to_string(frame) + " bytes x 1073741824 threads x " +
                                    std::to_string(absurd.multiprocessors) +
                                    " multiprocessors) and the 256 MiB reserve, and the card has " +
                                    std::to_string((free - SLOT_BYTES) >> 20) + " MiB free");
    EXPECT_EQ(count("alloc"), 6);
    EXPECT_EQ(count("launch.kyvhash_build_row"), 0);
  }
  EXPECT_EQ(count("alloc"), count("free"));
}

// A card whose driver does not answer the memory query is tried: the tables fit, and the row
// builder's first launch is refused as a card refuses it, for its local memory.
TEST_F(CudaCardMemory, LaunchBeyondTheFreeMemoryIsRefused) {
  {
    auto card = open(RTX_3080.cc, RTX_3080.script(SLOT_BYTES + TABLE_BYTES + (1ULL << 20)) +
                                      ";fail=cuMemGetInfo_v2:0");
    ASSERT_TRUE(card);
    const auto prepared = prepare(*card);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(),
              "kyvhash_build_row launch: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")");
    EXPECT_FALSE(card->supports(shared::ALGO_KYVHASH));
  }
  EXPECT_EQ(count("alloc"), count("free"));
}

// Window 18: 15 rows a curve, the last reaching only 15 entries (bits 252 to 255), built and
// checked on the card; the self-test passes only when its launches run the kernel at 18. A
// launch takes the time the card gives for the loaded window.
TEST_F(CudaKyvhash, PreparesWindow18AndTimesItsLaunches) {
  {
    auto card = open("elapsed=2.5;elapsed.18=7.25");
    ASSERT_TRUE(card);
    std::array<std::uint8_t, 76> header{};
    std::array<std::uint8_t, 32> target{};
    target.fill(0xFF);
    const auto launch_time = [&]() -> std::optional<std::chrono::nanoseconds> {
      EXPECT_TRUE(card->enqueue(backend::Launch{header, target, 0, 4, shared::ALGO_KYVHASH}));
      const auto got = card->collect();
      EXPECT_TRUE(got) << got.error();
      return got ? got->device_time : std::nullopt;
    };
    testing::internal::CaptureStdout();
    const auto prepared = card->prepare_kyvhash(backend::WindowCode{18});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(card->kyvhash_window(), backend::WindowCode{18});
    EXPECT_EQ(count("launch.kyvhash_build_row"), 60);
    EXPECT_EQ(launch_time(), std::chrono::microseconds(7250));

    const auto back = card->prepare_kyvhash(backend::WindowCode{16});
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(launch_time(), std::chrono::microseconds(2500));
  }
  expect_balanced();
}

TEST_F(CudaKyvhash, PreparationFailuresLeaveNoKernel) {
  struct Case {
    const char* what;
    std::string script;
    std::uint32_t window;
    std::string error;
  };
  const std::string oom = "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")";
  const std::vector<Case> cases = {
      {"no memory query, the allocation refused", "fail=cuMemGetInfo_v2:0;fail=cuMemAllocAsync:7",
       16, "could not allocate 288 MiB for the KYVHash tables: " + oom},
      {"no module for the window", "", 17, "no KYVHash kernel for window 17"},
      {"PTX refused", "fail=cuModuleLoadData.ptx:1:218", 16,
       "could not load the KYVHash kernel kyvhash_w16: DriverError(CUDA_ERROR_INVALID_PTX, \"a "
       "PTX JIT compilation failed\")"},
      {"no scan function", "fail=cuModuleGetFunction:1:500", 16,
       "load_function kyvhash_scan: DriverError(CUDA_ERROR_NOT_FOUND, \"named symbol not "
       "found\")"},
      {"row launch refused", "fail=cuLaunchKernel:3", 16, "kyvhash_build_row launch: " + oom},
      {"the build's wait", "fail=cuStreamSynchronize:3:700", 16,
       "building the KYVHash tables: DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory "
       "access was encountered\")"},
      {"one wrong word in the tables", "corrupt_build=38", 16,
       "the tables built on the card are wrong: curve 2, row 5, point 1"},
      {"self-test", "fail=cuLaunchKernel:65", 16, "self-test failed: kyvhash_batch launch: " + oom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto card = open(c.script);
      ASSERT_TRUE(card);
      testing::internal::CaptureStdout();
      const auto prepared = card->prepare_kyvhash(backend::WindowCode{c.window});
      testing::internal::GetCapturedStdout();
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), c.error);
      EXPECT_FALSE(card->supports(shared::ALGO_KYVHASH));
      EXPECT_EQ(card->kyvhash_window(), std::nullopt);
      EXPECT_EQ(card->launch_granule(shared::ALGO_KYVHASH), 1u);
      // Only the slots' buffers are left: 3 a slot.
      EXPECT_EQ(count("alloc") - count("free"), 6) << "table and row bases released";
    }
    expect_balanced();
  }
}

// --- launches on a prepared card -------------------------------------------------------------

class CudaLaunches : public CudaKyvhash {
 protected:
  void SetUp() override {
    CudaKyvhash::SetUp();
    card_ = open();
    ASSERT_TRUE(card_);
    testing::internal::CaptureStdout();
    const auto prepared = card_->prepare_kyvhash(backend::WindowCode{16});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(prepared) << prepared.error();
  }
  backend::Launch launch(std::uint32_t start, std::uint32_t n,
                         shared::Algo algo = shared::ALGO_KYVHASH) {
    return backend::Launch{header_, target_, start, n, algo};
  }
  unsigned uploads() { return calls("cuMemcpyHtoDAsync_v2"); }

  std::unique_ptr<CudaBackend> card_;
  std::array<std::uint8_t, 76> header_{};
  std::array<std::uint8_t, 32> target_ = [] {
    std::array<std::uint8_t, 32> all{};
    all.fill(0xFF);  // every nonce is a hit
    return all;
  }();
};

TEST_F(CudaLaunches, ContractRefusals) {
  struct Case {
    const char* what;
    backend::Launch launch;
    std::size_t queued;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no nonces", launch(0, 0), 0, "a launch of 0 nonces"},
      {"SHA3-256t", launch(0, 8, shared::ALGO_SHA3), 0, "no kernel for SHA3-256t"},
      {"two queued", launch(0, 8), 2, "too many launches in flight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(card_->enqueue(launch(0, 8)));
    }
    const auto refused = card_->enqueue(c.launch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(card_->in_flight(), c.queued);
    card_->abandon();
    EXPECT_EQ(card_->in_flight(), 0u);
  }
  const auto none = card_->collect();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no launch in flight");
}

TEST_F(CudaLaunches, SlotsAlternateAndCacheUploads) {
  card_->abandon();
  const unsigned syncs = calls("cuStreamSynchronize") + calls("cuEventSynchronize");
  const unsigned before = uploads();
  ASSERT_TRUE(card_->enqueue(launch(100, 10)));  // A, slot 0: header and target
  ASSERT_TRUE(card_->enqueue(launch(200, 10)));  // B, slot 1: header and target
  EXPECT_EQ(uploads() - before, 4u);
  EXPECT_EQ(calls("cuStreamSynchronize") + calls("cuEventSynchronize"), syncs)
      << "enqueue waits for nothing";
  const auto a = card_->collect();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->nonces.front() / 100, 1u);
  ASSERT_TRUE(card_->enqueue(launch(300, 10)));  // C, slot 0 again: nothing to upload
  EXPECT_EQ(uploads() - before, 4u);
  const auto b = card_->collect();
  const auto c = card_->collect();
  ASSERT_TRUE(b && c);
  EXPECT_EQ(b->nonces.front() / 100, 2u);
  EXPECT_EQ(c->nonces.front() / 100, 3u);
  EXPECT_EQ(c->nonces.size(), 10u);
  EXPECT_EQ(c->reported, 10u);
  ASSERT_TRUE(c->device_time);
  EXPECT_EQ(*c->device_time, std::chrono::microseconds(2500));

  // A new target with the same header uploads the target only.
  target_[31] = 0xFE;
  ASSERT_TRUE(card_->enqueue(launch(0, 4)));  // slot 1
  EXPECT_EQ(uploads() - before, 5u);
  ASSERT_TRUE(card_->collect());

  // After abandon both slots upload everything again.
  card_->abandon();
  ASSERT_TRUE(card_->enqueue(launch(0, 4)));
  EXPECT_EQ(uploads() - before, 7u);
  card_->abandon();
}

TEST_F(CudaLaunches, HitsBeyondTheListAndTheGrid) {
  card_->abandon();
  ASSERT_TRUE(card_->enqueue(launch(1000, 70)));
  EXPECT_EQ(count("grid.kyvhash_scan"), 2);
  EXPECT_EQ(count("block.kyvhash_scan"), 64);
  const auto many = card_->collect();
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->reported, 70u);
  ASSERT_EQ(many->nonces.size(), 64u);
  for (const std::uint32_t nonce : many->nonces) {
    EXPECT_TRUE(nonce >= 1000 && nonce < 1070) << nonce;
  }

  target_.fill(0);  // nothing can meet it
  ASSERT_TRUE(card_->enqueue(launch(0, 5)));
  const auto none = card_->collect();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->nonces.empty());
  EXPECT_EQ(none->reported, 0u);
}

TEST_F(CudaLaunches, DeviceTimeOnlyWhenTheDriverGivesAUsableOne) {
  for (const char* script : {"fail=cuEventElapsedTime:0", "elapsed=-1", "elapsed=nan"}) {
    SCOPED_TRACE(script);
    configure(std::string("devices=1;attr.0.75=8;attr.0.76=0;attr.0.16=5;") + script);
    ASSERT_TRUE(card_->enqueue(launch(7, 3)));
    const auto got = card_->collect();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->device_time, std::nullopt);
    EXPECT_EQ(got->nonces.size(), 3u);
  }
}

TEST_F(CudaLaunches, FailedEnqueueLeavesTheQueueAndClearsTheSlot) {
  card_->abandon();
  ASSERT_TRUE(card_->enqueue(launch(0, 4)));  // slot 0
  ASSERT_TRUE(card_->collect());
  configure("devices=1;attr.0.75=8;attr.0.76=0;attr.0.16=5;fail=cuLaunchKernel:1");
  const auto failed = card_->enqueue(launch(0, 4));  // slot 1
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "kyvhash_scan launch: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")");
  EXPECT_EQ(card_->in_flight(), 0u);
  ASSERT_TRUE(card_->enqueue(launch(0, 4)));  // slot 1 again, header and target afresh
  EXPECT_EQ(uploads(), 4u);
  ASSERT_TRUE(card_->enqueue(launch(0, 4)));  // slot 0: cached
  EXPECT_EQ(uploads(), 4u);
  card_->abandon();
}

TEST_F(CudaKyvhash, ReleaseOrder) {
  const auto log = script_->function<const char* (*)()>("fake_cuda_release_log");
  ASSERT_TRUE(log);
  auto card = open();
  ASSERT_TRUE(card);
  testing::internal::CaptureStdout();
  const auto prepared = card->prepare_kyvhash(backend::WindowCode{16});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(card->enqueue(
      backend::Launch{std::array<std::uint8_t, 76>{}, std::array<std::uint8_t, 32>{}, 0, 4}));
  const std::size_t before = std::string(log()).size();
  card.reset();
  const std::string slot =
      " free:76 free:32 free:260 host_free event_destroy event_destroy "
      "event_destroy";
  EXPECT_EQ(std::string(log()).substr(before),
            " sync" + slot + slot + " module_unload free:" + std::to_string(TABLE_BYTES) +
                " module_unload release");
  expect_balanced();
}

}  // namespace
