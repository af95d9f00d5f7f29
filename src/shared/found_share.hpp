#pragma once
// `FoundShare`: one share a worker found, on its way to the pool session through the share
// queue. A plain value, moved from thread to thread.

#include <cstdint>
#include <string>
#include <vector>

namespace shared {

// One share on its way to the pool: moved through the share queue, read by the pool session.
struct FoundShare {
  std::string job_id;
  std::vector<std::uint8_t> extranonce2;  // extranonce2_size bytes
  std::string hash;                       // 64 lower-case hex digits, most significant first
  std::uint32_t ntime = 0;
  std::uint32_t nonce = 0;
  bool is_block = false;
  std::uint64_t session = 0;  // copied from the job it was found on
};

}  // namespace shared
