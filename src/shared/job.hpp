#pragma once
// The miner's work record: `MinerJob`, one pool job as the Stratum client parsed it. Beside it
// the rules every worker follows identically: the algorithm a block version
// selects, the extranonce2 bytes of a counter value, the coinbase, merkle root and 80-byte
// header of a job, and the share difficulty of a hash. (The share test is
// consensus::hash_meets_target against the job's share_target.)
//
// The record is a plain value; a job is never changed after the Stratum client built it.
// All functions are pure and callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/consensus.hpp"
#include "shared/algo.hpp"

namespace shared {

// Bit 11 (0x800) selects KYVHash, else bit 12 (0x1000) SHA3-256t, else SHA256d.
[[nodiscard]] Algo algo_from_version(std::uint32_t version) noexcept;

using Node = std::array<std::uint8_t, 32>;

// One pool job. Built only by the Stratum client; copied (deeply) to every worker.
struct MinerJob {
  std::string job_id;
  std::vector<std::uint8_t> extranonce1;  // 0 to 32 bytes, the same for a whole connection
  std::vector<std::uint8_t> coinb1;
  std::vector<std::uint8_t> coinb2;
  std::vector<Node> merkle_branch;          // in the byte order the pool sent
  std::optional<std::uint32_t> height;      // bip34_height(coinb1)
  std::uint64_t extranonce2_size = 4;       // 1 to 16
  std::array<std::uint8_t, 32> prevhash{};  // header order (each 4-byte group reversed)
  consensus::Target share_target{};         // big-endian
  std::uint32_t version = 0;
  std::uint32_t nbits = 0;
  std::uint32_t ntime = 0;
  Algo algo = ALGO_SHA256D;
  // The pool session that published the job (`JobBoard::begin_session`); shares found on it
  // carry it, and a later session refuses them.
  std::uint64_t session = 0;

  // A deep copy of every field.
  [[nodiscard]] MinerJob clone() const { return *this; }

  // Same work: every field that enters the header is equal (the job id, share target,
  // height, algorithm and session are not compared). A worker resumes its search on it.
  [[nodiscard]] bool same_work(const MinerJob& other) const noexcept;
};

// The extranonce2 bytes of counter value n for `size` bytes: n big-endian, cut to its low
// `size` bytes below 8 and left-padded with zeros above 8. Callers never encode a value of
// 2^(8 * size) or more (that space is used up); such a value is truncated to its low bytes.
[[nodiscard]] std::vector<std::uint8_t> extranonce2_bytes(std::uint64_t n, std::size_t size);

// coinb1 || extranonce1 || extranonce2 || coinb2.
[[nodiscard]] std::vector<std::uint8_t> coinbase(const MinerJob& job,
                                                 std::span<const std::uint8_t> extranonce2);

// sha256d of the coinbase, then sha256d(root || node) for each branch node in order.
[[nodiscard]] consensus::Hash merkle_root(const MinerJob& job,
                                          std::span<const std::uint8_t> extranonce2);

// The 80-byte header: version LE, prevhash, merkle root, ntime LE, nbits LE, nonce LE.
[[nodiscard]] consensus::Header build_header(const MinerJob& job,
                                             std::span<const std::uint8_t> extranonce2,
                                             std::uint32_t nonce = 0);

// Writes `nonce` little-endian into header bytes 76..79.
void set_nonce(consensus::Header& header, std::uint32_t nonce) noexcept;

// The share text of a hash: 64 lower-case hex digits from byte 31 down to byte 0.
[[nodiscard]] std::string hash_hex(const consensus::Hash& hash);

// Share difficulty of a hash (difficulty-1 target / hash); infinity for a zero hash.
[[nodiscard]] inline double share_difficulty(const consensus::Hash& hash) noexcept {
  return consensus::hash_difficulty(hash);
}

}  // namespace shared
