#pragma once
// A KYVHash job for worker tests: fixed coinbase halves, extranonce1, version, nBits and time,
// a difficulty-1 share target.

#include <cstdint>
#include <string>
#include <utility>

#include "consensus/consensus.hpp"
#include "shared/job.hpp"

namespace testing_support {

inline shared::MinerJob kyv_job(std::string id, std::uint64_t extranonce2_size = 4) {
  shared::MinerJob job;
  job.job_id = std::move(id);
  job.extranonce1 = {0xaa, 0xbb};
  job.coinb1 = {1, 2, 3};
  job.coinb2 = {4, 5, 6};
  job.extranonce2_size = extranonce2_size;
  job.version = 0x20000800;
  job.algo = shared::ALGO_KYVHASH;
  job.nbits = 0x1d00ffff;
  job.ntime = 0x65000000;
  job.share_target = consensus::target_for_difficulty(1.0);
  job.session = 1;
  return job;
}

}  // namespace testing_support
