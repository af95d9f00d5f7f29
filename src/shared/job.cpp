#include "shared/job.hpp"

#include <algorithm>

#include "text/hex.hpp"

namespace shared {

Algo algo_from_version(std::uint32_t version) noexcept {
  if ((version & 0x800u) != 0) {
    return ALGO_KYVHASH;
  }
  if ((version & 0x1000u) != 0) {
    return ALGO_SHA3;
  }
  return ALGO_SHA256D;
}

bool MinerJob::same_work(const MinerJob& other) const noexcept {
  return extranonce1 == other.extranonce1 && extranonce2_size == other.extranonce2_size &&
         coinb1 == other.coinb1 && coinb2 == other.coinb2 && merkle_branch == other.merkle_branch &&
         version == other.version && prevhash == other.prevhash && nbits == other.nbits &&
         ntime == other.ntime;
}

std::vector<std::uint8_t> extranonce2_bytes(std::uint64_t n, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  // Fill from the last byte backwards: the low bytes of n, most significant first.
  for (std::size_t k = 0; k < size && k < 8; ++k) {
    out[size - 1 - k] = static_cast<std::uint8_t>(n >> (8 * k));
  }
  return out;
}

std::vector<std::uint8_t> coinbase(const MinerJob& job, std::span<const std::uint8_t> extranonce2) {
  std::vector<std::uint8_t> out;
  out.reserve(job.coinb1.size() + job.extranonce1.size() + extranonce2.size() + job.coinb2.size());
  out.insert(out.end(), job.coinb1.begin(), job.coinb1.end());
  out.insert(out.end(), job.extranonce1.begin(), job.extranonce1.end());
  out.insert(out.end(), extranonce2.begin(), extranonce2.end());
  out.insert(out.end(), job.coinb2.begin(), job.coinb2.end());
  return out;
}

consensus::Hash merkle_root(const MinerJob& job, std::span<const std::uint8_t> extranonce2) {
  consensus::Hash root = consensus::sha256d(coinbase(job, extranonce2));
  std::array<std::uint8_t, 64> pair{};
  for (const Node& node : job.merkle_branch) {
    std::copy(root.begin(), root.end(), pair.begin());
    std::copy(node.begin(), node.end(), pair.begin() + 32);
    root = consensus::sha256d(pair);
  }
  return root;
}

namespace {
void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
}  // namespace

void set_nonce(consensus::Header& header, std::uint32_t nonce) noexcept {
  put_le32(header.data() + 76, nonce);
}

consensus::Header build_header(const MinerJob& job, std::span<const std::uint8_t> extranonce2,
                               std::uint32_t nonce) {
  consensus::Header header{};
  put_le32(header.data(), job.version);
  std::copy(job.prevhash.begin(), job.prevhash.end(), header.begin() + 4);
  const consensus::Hash root = merkle_root(job, extranonce2);
  std::copy(root.begin(), root.end(), header.begin() + 36);
  put_le32(header.data() + 68, job.ntime);
  put_le32(header.data() + 72, job.nbits);
  set_nonce(header, nonce);
  return header;
}

std::string hash_hex(const consensus::Hash& hash) {
  consensus::Hash most_significant_first = hash;
  std::reverse(most_significant_first.begin(), most_significant_first.end());
  return text::hex_lower(most_significant_first);
}

}  // namespace shared
