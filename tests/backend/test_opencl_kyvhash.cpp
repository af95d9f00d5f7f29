// KYVHash on an OpenCL card, for real: PoCL's CPU device through the forwarding libOpenCL.so.1
// (tests/backend/cl_forward), which reports it as a GPU, fails chosen calls, limits a kernel's
// work-group size and counts what the backend calls. The kernel is built at window 16; PoCL
// keeps its builds in POCL_CACHE_DIR, which the build trees share.
//
// The suite prepares one card once and runs its launches on it in order; a second card covers
// the failed self-test, the queue without profiling, the per-kernel local sizes and dropping a
// backend with launches in flight. With POCL_MAX_WORK_GROUP_SIZE set, only
// KyvClLimit.LocalSizeFollowsTheRuntime runs (CTest runs it once per limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/cl_sys/cl_sys.hpp"
#include "backend/opencl/opencl.hpp"
#include "consensus/consensus.hpp"
#include "kyvhash/lib.hpp"
#include "platform/dynlib.hpp"
#include "shared/job.hpp"

namespace {

using backend::Launch;
using backend::opencl::OpenClBackend;

constexpr backend::WindowCode WINDOW{16};

// The forwarding library's handles, reached by loading it a second time. On Windows the
// forwarding library is the Linux one behind Wine's opencl.dll, out of the test's reach: the
// tests that need its knobs or counts are skipped there.
#ifdef KYV_CL_FORWARD
constexpr const char* FORWARD_PATH = KYV_CL_FORWARD;
#else
constexpr const char* FORWARD_PATH = nullptr;
#endif

struct Forward {
  platform::DynamicLibrary library;
  void (*configure)(const char*) = nullptr;
  void (*reset)() = nullptr;
  std::size_t (*log)(char*, std::size_t) = nullptr;
  unsigned (*calls)(const char*) = nullptr;

  // Nothing where the forwarding library cannot be reached.
  static Forward* get() {
    static Forward* const forward = []() -> Forward* {
      if (FORWARD_PATH == nullptr)
        return nullptr;
      // The miner's table first: once the forwarding library has loaded the real runtime, a
      // load by the runtime's name would find that one.
      if (const auto cl = backend::cl_sys::table(); !cl) {
        ADD_FAILURE() << cl.error();
        std::abort();
      }
      auto lib = platform::DynamicLibrary::open(FORWARD_PATH);
      if (!lib) {
        ADD_FAILURE() << lib.error();
        std::abort();
      }
      auto* f = new Forward{std::move(*lib)};
      f->configure = f->library.function<void (*)(const char*)>("cl_forward_configure");
      f->reset = f->library.function<void (*)()>("cl_forward_reset");
      f->log = f->library.function<std::size_t (*)(char*, std::size_t)>("cl_forward_log");
      f->calls = f->library.function<unsigned (*)(const char*)>("cl_forward_calls");
      if (!f->configure || !f->reset || !f->log || !f->calls)
        std::abort();
      return f;
    }();
    return forward;
  }

  // The log's lines, "create buffer 0x... 76" and so on.
  std::vector<std::string> lines() {
    std::string text(log(nullptr, 0) + 1, '\0');
    log(text.data(), text.size());
    text.resize(text.find('\0'));
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
};

std::unique_ptr<OpenClBackend> open_card() {
  auto opened = OpenClBackend::open(0, 0);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return nullptr;
  }
  return std::move(*opened);
}

// Objects of the program side (program, kernels, buffers other than the slots') still alive
// after `lines`: every create matched by a release.
std::vector<std::string> unreleased(const std::vector<std::string>& lines) {
  std::map<std::string, int> live;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string what, kind, id;
    words >> what >> kind >> id;
    if (what == "create")
      ++live[kind + " " + id];
    else if (what == "release")
      --live[kind + " " + id];
  }
  std::vector<std::string> out;
  for (const auto& [object, count] : live) {
    if (count != 0)
      out.push_back(object);
  }
  return out;
}

// One launch's inputs, kept alive for the enqueue call.
struct Work {
  std::array<std::uint8_t, 76> header{};
  consensus::Target target{};
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  shared::Algo algo = shared::ALGO_KYVHASH;
  Launch launch() const {
    return Launch{std::span<const std::uint8_t, 76>(header),
                  std::span<const std::uint8_t, 32>(target), start, count, algo};
  }
};

Work work(std::uint32_t seed, std::uint8_t target_top, std::uint32_t start, std::uint32_t count) {
  std::mt19937 rng(seed);
  Work w;
  for (auto& b : w.header)
    b = static_cast<std::uint8_t>(rng());
  w.target.fill(0xFF);
  w.target[0] = target_top;
  w.start = start;
  w.count = count;
  return w;
}

// The CPU's hits of one launch, ascending.
std::vector<std::uint32_t> cpu_scan(const Work& w) {
  consensus::Header header{};
  std::copy(w.header.begin(), w.header.end(), header.begin());
  std::vector<std::uint32_t> hits;
  for (std::uint32_t i = 0; i < w.count; ++i) {
    const std::uint32_t nonce = w.start + i;
    shared::set_nonce(header, nonce);
    if (consensus::hash_meets_target(consensus::KYVHASH(header), w.target))
      hits.push_back(nonce);
  }
  return hits;
}

unsigned writes() {
  return Forward::get()->calls("clEnqueueWriteBuffer");
}

#define NEEDS_FORWARD()                    \
  Forward* const forward = Forward::get(); \
  if (forward == nullptr)                  \
  GTEST_SKIP() << "needs the forwarding runtime's knobs"

// --- the prepared card --------------------------------------------------------------------

class KyvCl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Forward* forward = Forward::get())
      forward->configure("");
    card_ = open_card().release();
    ASSERT_NE(card_, nullptr);
    auto prepared = card_->prepare_kyvhash(WINDOW);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    prepare_time_ = *prepared;
  }
  static void TearDownTestSuite() {
    delete card_;
    card_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(card_, nullptr);
    if (Forward* forward = Forward::get()) {
      forward->configure("");
      forward->reset();
    }
  }
  void TearDown() override {
    card_->abandon();
    if (Forward* forward = Forward::get())
      forward->configure("");
  }

  static inline OpenClBackend* card_ = nullptr;
  static inline std::chrono::nanoseconds prepare_time_{};
};

TEST_F(KyvCl, Prepared) {
  EXPECT_GT(prepare_time_.count(), 0);
  EXPECT_TRUE(card_->supports(shared::ALGO_KYVHASH));
  EXPECT_FALSE(card_->supports(shared::ALGO_SHA256D));
  EXPECT_FALSE(card_->supports(shared::ALGO_SHA3));
  EXPECT_EQ(card_->kyvhash_window(), WINDOW);
  EXPECT_TRUE(card_->compiles_kernel_at_load());
  EXPECT_EQ(card_->launch_granule(shared::ALGO_KYVHASH), 1u);
  EXPECT_EQ(card_->memory(), std::nullopt);
  // The host-built buffer has 8-bit rows in its 256-bit power table, where the CUDA layout
  // that tuning counts has 16-bit ones; windows OpenCL cannot prepare have no size.
  EXPECT_EQ(card_->table_bytes(WINDOW), 268'775'424u);
  EXPECT_EQ(card_->table_bytes(WINDOW), kyvhash::gpu_tables(16)->size() * 8);
  EXPECT_EQ(card_->table_bytes(backend::WindowCode{117}), std::nullopt);
  EXPECT_EQ(card_->table_bytes(backend::WindowCode{21}), std::nullopt);
  EXPECT_EQ(card_->in_flight(), 0u);
  ASSERT_TRUE(card_->kyv_program().has_value());
  EXPECT_EQ(card_->kyv_program()->window, WINDOW);
}

TEST_F(KyvCl, LaunchContract) {
  const Work w = work(1, 0x1F, 1000, 64);
  Work zero = w;
  zero.count = 0;
  auto refused = card_->enqueue(zero.launch());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a launch of 0 nonces");

  struct Other {
    shared::Algo algo;
    const char* text;
  };
  for (const Other& other : {Other{shared::ALGO_SHA256D, "no kernel for SHA256d"},
                             Other{shared::ALGO_SHA3, "no kernel for SHA3-256t"}}) {
    Work wrong = w;
    wrong.algo = other.algo;
    auto result = card_->enqueue(wrong.launch());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), other.text);
    EXPECT_EQ(card_->in_flight(), 0u);
  }
  if (Forward::get()) {
    EXPECT_EQ(writes(), 0u);
  }

  ASSERT_TRUE(card_->enqueue(w.launch()).has_value());
  ASSERT_TRUE(card_->enqueue(w.launch()).has_value());
  auto third = card_->enqueue(w.launch());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), "too many launches in flight");
  EXPECT_EQ(card_->in_flight(), 2u);
  if (Forward* forward = Forward::get()) {
    EXPECT_EQ(forward->calls("clFlush"), 2u);  // one flush per launch
  }
  const auto first = card_->collect();
  const auto second = card_->collect();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->nonces, second->nonces);
  const auto none = card_->collect();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no launch in flight");
}

// Slots alternate and each sends header and target only when its buffers hold others.
TEST_F(KyvCl, CachesSendOnlyWhatChanged) {
  NEEDS_FORWARD();
  Work w = work(2, 0x1F, 0, 16);
  ASSERT_TRUE(card_->enqueue(w.launch()));  // slot 0: header, target, counter
  ASSERT_TRUE(card_->enqueue(w.launch()));  // slot 1: the same three
  EXPECT_EQ(writes(), 6u);
  ASSERT_TRUE(card_->collect());
  ASSERT_TRUE(card_->enqueue(w.launch()));  // slot 0 again: the counter only
  EXPECT_EQ(writes(), 7u);
  ASSERT_TRUE(card_->collect());
  w.target[1] = 0x7F;
  ASSERT_TRUE(card_->enqueue(w.launch()));  // slot 1 holds the header: target and counter
  EXPECT_EQ(writes(), 9u);
  ASSERT_TRUE(card_->collect());
  ASSERT_TRUE(card_->collect());

  // A refused algorithm makes its slot forget what it holds.
  Work other = w;
  other.algo = shared::ALGO_SHA256D;
  ASSERT_FALSE(card_->enqueue(other.launch()));  // slot 0
  ASSERT_TRUE(card_->enqueue(w.launch()));       // slot 0: everything again
  EXPECT_EQ(writes(), 12u);
  ASSERT_TRUE(card_->collect());

  // So does abandon, for both slots.
  ASSERT_TRUE(card_->enqueue(w.launch()));  // slot 1, cached: counter only
  EXPECT_EQ(writes(), 13u);
  card_->abandon();
  EXPECT_EQ(card_->in_flight(), 0u);
  EXPECT_FALSE(card_->collect());
  ASSERT_TRUE(card_->enqueue(w.launch()));
  EXPECT_EQ(writes(), 16u);
}

TEST_F(KyvCl, HitListCappedAndCounterReset) {
  Work all = work(3, 0xFF, 500, 70);  // every hash meets an all-ones target
  ASSERT_TRUE(card_->enqueue(all.launch()));
  const auto full = card_->collect();
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->reported, 70u);
  ASSERT_EQ(full->nonces.size(), 64u);
  const std::set<std::uint32_t> distinct(full->nonces.begin(), full->nonces.end());
  EXPECT_EQ(distinct.size(), 64u);
  EXPECT_GE(*distinct.begin(), 500u);
  EXPECT_LT(*distinct.rbegin(), 570u);
  ASSERT_TRUE(full->device_time.has_value());  // the queue has profiling
  EXPECT_GT(full->device_time->count(), 0);

  // Both slots now hold 64 stale nonces; a launch that meets nothing reports nothing.
  ASSERT_TRUE(card_->enqueue(all.launch()));
  ASSERT_TRUE(card_->collect());
  Work none = all;
  none.target.fill(0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(card_->enqueue(none.launch()));
    const auto empty = card_->collect();
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty->reported, 0u);
    EXPECT_TRUE(empty->nonces.empty());
  }
}

// The card's hits and digests are the CPU's, bit for bit.
TEST_F(KyvCl, BitExactAgainstTheCpu) {
  struct Case {
    std::uint32_t seed;
    std::uint8_t top;
    std::uint32_t start;
    std::uint32_t count;
  };
  const Case cases[] = {{10, 0x1F, 7, 200}, {11, 0x0F, 0xFFFFFF00, 256}, {12, 0x3F, 123456, 1}};
  std::vector<Work> works;
  for (const Case& c : cases)
    works.push_back(work(c.seed, c.top, c.start, c.count));
  works[1].target[1] = 0x80;  // a target whose lower bytes matter too
  for (const Work& w : works) {
    ASSERT_TRUE(card_->enqueue(w.launch()));
    const auto got = card_->collect();
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<std::uint32_t> nonces = got->nonces;
    std::sort(nonces.begin(), nonces.end());
    EXPECT_EQ(nonces, cpu_scan(w)) << w.start;
    EXPECT_EQ(got->reported, nonces.size());
  }

  std::mt19937 rng(13);
  std::vector<consensus::Header> headers(24);
  for (auto& header : headers) {
    for (auto& b : header)
      b = static_cast<std::uint8_t>(rng());
  }
  const auto digests = card_->kyv_batch(headers);
  ASSERT_TRUE(digests.has_value()) << digests.error();
  ASSERT_EQ(digests->size(), headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i)
    EXPECT_EQ((*digests)[i], consensus::KYVHASH(headers[i])) << i;
}

// Last: a refused window drops the program that was held, and nothing of it stays.
TEST_F(KyvCl, RefusedWindowsLeaveNothing) {
  for (const backend::WindowCode window : {backend::WindowCode{21}, backend::WindowCode{1}}) {
    const auto refused = card_->prepare_kyvhash(window);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "window " + std::to_string(window.code()) + " is for CUDA cards only");
    EXPECT_FALSE(card_->supports(shared::ALGO_KYVHASH));
    EXPECT_EQ(card_->kyvhash_window(), std::nullopt);
    EXPECT_FALSE(card_->kyv_program().has_value());
  }
  // The program, its two kernels and the table buffer were released.
  unsigned releases = 0;
  for (const std::string& line :
       Forward::get() ? Forward::get()->lines() : std::vector<std::string>{}) {
    if (line.starts_with("release program") || line.starts_with("release kernel") ||
        line.starts_with("release buffer"))
      ++releases;
  }
  if (Forward::get()) {
    EXPECT_EQ(releases, 4u);
  }
  Work w = work(4, 0x1F, 0, 8);
  const auto unbuilt = card_->enqueue(w.launch());
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_EQ(unbuilt.error(), "KYVHash program not built");
}

// --- preparations that fail early ------------------------------------------------------------

TEST(KyvClPrepare, AcceptedWindowsAndBuildFailure) {
  NEEDS_FORWARD();
  auto card = open_card();
  ASSERT_NE(card, nullptr);

  // Windows 2 and 20 get past the window check: the first OpenCL step is reached (and fails).
  for (const backend::WindowCode window : {backend::WindowCode{2}, backend::WindowCode{20}}) {
    forward->configure("fail=clCreateProgramWithSource:1");
    forward->reset();
    const auto result = card->prepare_kyvhash(window);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "clCreateProgramWithSource (KYVHash): CL_OUT_OF_RESOURCES (-5)");
  }

  forward->configure("fail=clBuildProgram:1:-11");
  forward->reset();
  const auto failed = card->prepare_kyvhash(WINDOW);
  forward->configure("");
  ASSERT_FALSE(failed.has_value());
  const std::string head = "building kyvhash.cl (window 16) failed: CL_BUILD_PROGRAM_FAILURE (-11)";
  ASSERT_TRUE(failed.error().starts_with(head)) << failed.error();
  // A log goes on lines of its own, trimmed; a runtime that has none for a build it never ran
  // (PoCL) is said on the failure's own line.
  const std::string rest = failed.error().substr(head.size());
  if (rest.starts_with("\n")) {
    const std::string log = rest.substr(1);
    EXPECT_FALSE(log.starts_with(" ") || log.starts_with("\n") || log.ends_with("\n") ||
                 log.ends_with(" "))
        << log;
  } else {
    EXPECT_TRUE(rest.starts_with(" (build log unavailable: ")) << rest;
    EXPECT_EQ(rest.find('\n'), std::string::npos) << rest;
  }
  EXPECT_TRUE(unreleased(forward->lines()).empty());
  EXPECT_FALSE(card->supports(shared::ALGO_KYVHASH));

  // A log that cannot be had is said on the failure's own line.
  forward->configure("fail=clBuildProgram:1:-11;fail=clGetProgramBuildInfo:1");
  forward->reset();
  const auto no_log = card->prepare_kyvhash(WINDOW);
  forward->configure("");
  ASSERT_FALSE(no_log.has_value());
  EXPECT_EQ(no_log.error(),
            "building kyvhash.cl (window 16) failed: CL_BUILD_PROGRAM_FAILURE (-11) (build log "
            "unavailable: query size: CL_OUT_OF_RESOURCES (-5))");
  EXPECT_TRUE(unreleased(forward->lines()).empty());

  const std::array<consensus::Header, 1> one{};
  const auto unbuilt = card->kyv_batch(one);
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_EQ(unbuilt.error(), "KYVHash program not built");
}

// --- a second card --------------------------------------------------------------------------

TEST(KyvClSecondCard, SelfTestFailureProfilingLocalSizesAndDrop) {
  NEEDS_FORWARD();
  forward->configure("no_profiling");
  auto card = open_card();
  ASSERT_NE(card, nullptr);

  // A self-test that cannot read its digests fails the preparation and drops the program.
  forward->configure("fail=clEnqueueReadBuffer:1");
  forward->reset();
  const auto failed = card->prepare_kyvhash(WINDOW);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "self-test failed: read digests: CL_OUT_OF_RESOURCES (-5)");
  EXPECT_FALSE(card->supports(shared::ALGO_KYVHASH));
  EXPECT_EQ(card->kyvhash_window(), std::nullopt);
  EXPECT_TRUE(unreleased(forward->lines()).empty());
  const Work w = work(5, 0x1F, 0, 32);
  const auto unbuilt = card->enqueue(w.launch());
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_EQ(unbuilt.error(), "KYVHash program not built");

  // A runtime whose batch kernel allows smaller groups than the scan kernel, and a failed
  // query for the scan kernel: each kernel keeps a size of its own, and the self-test's batch
  // launch runs within its limit.
  forward->configure("work_group=kyvhash_batch:16;fail=clGetKernelWorkGroupInfo:1");
  forward->reset();
  const auto prepared = card->prepare_kyvhash(WINDOW);
  forward->configure("");
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  ASSERT_TRUE(card->kyv_program().has_value());
  EXPECT_EQ(card->kyv_program()->scan_local, 64u);
  EXPECT_EQ(card->kyv_program()->batch_local, 16u);

  // Without profiling a launch has no device time.
  ASSERT_TRUE(card->enqueue(w.launch()));
  const auto collected = card->collect();
  ASSERT_TRUE(collected.has_value()) << collected.error();
  EXPECT_EQ(collected->device_time, std::nullopt);

  // Dropped with two launches in flight: the queue is finished before anything is released.
  ASSERT_TRUE(card->enqueue(w.launch()));
  ASSERT_TRUE(card->enqueue(w.launch()));
  forward->reset();
  card.reset();
  const auto lines = forward->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("finish ")) << lines.front();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("finish "); }),
            1);
}

// --- the runtime's own limit ---------------------------------------------------------------

// Run by CTest with POCL_MAX_WORK_GROUP_SIZE of 256, 48 and 1: PoCL reports and enforces the
// limit, and the preparation (whose self-test launches both kernels) picks the size below it.
TEST(KyvClLimit, LocalSizeFollowsTheRuntime) {
  const char* limit = std::getenv("POCL_MAX_WORK_GROUP_SIZE");
  if (limit == nullptr)
    GTEST_SKIP() << "runs with POCL_MAX_WORK_GROUP_SIZE set";
  const std::map<std::string, std::size_t> expected = {{"256", 64}, {"48", 32}, {"1", 1}};
  ASSERT_TRUE(expected.contains(limit)) << limit;
  auto card = open_card();
  ASSERT_NE(card, nullptr);
  const auto prepared = card->prepare_kyvhash(WINDOW);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(card->kyv_program()->scan_local, expected.at(limit));
  EXPECT_EQ(card->kyv_program()->batch_local, expected.at(limit));
}

TEST(KyvClLocalSize, FromTheReportedGroupSize) {
  struct Case {
    std::optional<std::size_t> reported;
    std::size_t local;
  };
  const Case cases[] = {{256, 64}, {64, 64}, {63, 32}, {48, 32},
                        {2, 2},    {1, 1},   {0, 1},   {std::nullopt, 64}};
  for (const Case& c : cases)
    EXPECT_EQ(backend::opencl::local_size_for(c.reported), c.local) << c.reported.value_or(999);
}

}  // namespace
