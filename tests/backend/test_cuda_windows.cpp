// The carried modules of windows 19 and 20 on the scripted CUDA card, which runs them through
// host builds of the kernel text at their own windows: the tables built and checked on the card
// (1.9 and 3.4 GB of host memory), the self-test, and a scan finding exactly the CPU's hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "backend/cuda/cuda.hpp"
#include "consensus/consensus.hpp"
#include "fake_cuda_fixture.hpp"
#include "kyvhash/lib.hpp"

namespace {

class CudaWindows : public FakeCudaTest {};

TEST_F(CudaWindows, WindowsOfTheHostBuildsPrepareAndScan) {
  ASSERT_TRUE(kyvhash::initialize().has_value());
  struct Case {
    std::uint32_t window;
    long rows;  // row launches: rows a curve times four curves
  };
  for (const Case& c : {Case{19, 14 * 4}, Case{20, 13 * 4}}) {
    SCOPED_TRACE(c.window);
    {
      // Capability 8.0: no machine code, the PTX text of the window's module.
      auto card = open(80, "attr.0.16=5;occupancy=3");
      ASSERT_TRUE(card);
      testing::internal::CaptureStdout();
      const auto prepared = card->prepare_kyvhash(backend::WindowCode{c.window});
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(prepared) << prepared.error();
      EXPECT_EQ(card->kyvhash_window(), backend::WindowCode{c.window});
      EXPECT_EQ(count("launch.kyvhash_build_row"), c.rows);
      EXPECT_EQ(calls(("cuModuleLoadData.kyvhash_w" + std::to_string(c.window)).c_str()), 1u);

      std::array<std::uint8_t, 76> header{};
      for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = static_cast<std::uint8_t>(3 * i + c.window);
      }
      consensus::Target target;
      target.fill(0xff);
      target[0] = 0x3f;  // a quarter of the hashes meet it
      const std::uint32_t start = 500, n = 24;
      std::set<std::uint32_t> cpu;
      for (std::uint32_t nonce = start; nonce < start + n; ++nonce) {
        consensus::Header full{};
        std::copy(header.begin(), header.end(), full.begin());
        for (int i = 0; i < 4; ++i) {
          full[76 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        }
        if (consensus::hash_meets_target(kyvhash::raw_hash(full), target)) {
          cpu.insert(nonce);
        }
      }
      ASSERT_TRUE(card->enqueue(backend::Launch{header, target, start, n, shared::ALGO_KYVHASH}));
      const auto got = card->collect();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(std::set<std::uint32_t>(got->nonces.begin(), got->nonces.end()), cpu);
      EXPECT_EQ(got->reported, cpu.size());
    }
    EXPECT_EQ(count("alloc"), count("free"));
    EXPECT_EQ(count("module_load"), count("module_unload"));
  }
}

}  // namespace
