// A pool's notify parameters (the fuzzer's bytes as JSON, depth-capped as the session reads
// them) turned into a job and then a header. Checks: every header field sits at its offset,
// in its byte order, with the value the parameters give; the merkle root is recomputed here
// from the coinbase and branch with plain double SHA-256.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "consensus/consensus.hpp"
#include "fuzz_check.hpp"
#include "shared/job.hpp"
#include "stratum/protocol.hpp"
#include "text/hex.hpp"

namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0: extranonce2 size (1 to 16); byte 1: extranonce1 length (0 to 8); bytes 2 to 5:
  // the nonce; then the parameters.
  if (size < 6) {
    return 0;
  }
  const std::size_t en2_size = 1 + data[0] % 16;
  const std::vector<std::uint8_t> en1(data + 2, data + 2 + data[1] % 5);
  const std::uint32_t nonce = load_le32(data + 2);
  const std::string_view text(reinterpret_cast<const char*>(data) + 6, size - 6);
  const auto params = stratum::parse_line(text);
  if (!params) {
    return 0;
  }
  const auto job = stratum::parse_notify(*params, en1, en2_size, 1.0);
  if (!job) {
    return 0;
  }
  FUZZ_CHECK(job->extranonce1 == en1 && job->extranonce2_size == en2_size);
  FUZZ_CHECK((*params)[1].is_string() && (*params)[5].is_string() && (*params)[6].is_string() &&
             (*params)[7].is_string());
  const auto prev = text::decode_hex((*params)[1].get<std::string>());
  FUZZ_CHECK(prev && prev->size() == 32);

  const auto en2 = shared::extranonce2_bytes(0x0102030405060708ULL, en2_size);
  FUZZ_CHECK(en2.size() == en2_size);
  const consensus::Header header = shared::build_header(*job, en2, nonce);

  std::vector<std::uint8_t> coinbase = job->coinb1;
  coinbase.insert(coinbase.end(), en1.begin(), en1.end());
  coinbase.insert(coinbase.end(), en2.begin(), en2.end());
  coinbase.insert(coinbase.end(), job->coinb2.begin(), job->coinb2.end());
  consensus::Hash root = consensus::sha256d(coinbase);
  for (const auto& node : job->merkle_branch) {
    std::array<std::uint8_t, 64> pair{};
    std::copy(root.begin(), root.end(), pair.begin());
    std::copy(node.begin(), node.end(), pair.begin() + 32);
    root = consensus::sha256d(pair);
  }

  FUZZ_CHECK(load_le32(header.data()) == job->version);
  for (std::size_t g = 0; g < 32; g += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      FUZZ_CHECK(header[4 + g + k] == (*prev)[g + 3 - k]);
    }
  }
  FUZZ_CHECK(std::equal(root.begin(), root.end(), header.begin() + 36));
  FUZZ_CHECK(load_le32(header.data() + 68) == job->ntime);
  FUZZ_CHECK(load_le32(header.data() + 72) == job->nbits);
  FUZZ_CHECK(load_le32(header.data() + 76) == nonce);
  FUZZ_CHECK(job->version == text::parse_hex_u32((*params)[5].get<std::string>()));
  FUZZ_CHECK(job->nbits == text::parse_hex_u32((*params)[6].get<std::string>()));
  FUZZ_CHECK(job->ntime == text::parse_hex_u32((*params)[7].get<std::string>()));
  FUZZ_CHECK(job->algo == shared::algo_from_version(job->version));
  return 0;
}
