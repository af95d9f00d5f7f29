#pragma once
// The CPU mining thread and the one answer to "why can the CPU not mine this algorithm".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/job.hpp"

namespace shared {
class Shared;
}

namespace worker {

// Body of CPU thread "worker-{index}": takes the current job, mines KYVHash four nonces a pass
// over the extranonce2 values index, index + stride, ..., records and submits its shares,
// counts its hashes and throttles to the shared intensity. A stand-by thread mines only while
// no GPU able to mine the job is unstalled. Never returns while the process runs; a fatal
// error (the reference hash failing) is printed and ends this thread alone.
void run_cpu_worker(std::shared_ptr<shared::Shared> shared, std::uint64_t index,
                    std::uint64_t stride, bool standby);

// Why the CPU cannot mine `algo` now; nothing when it can. For KYVHash with `wait` it blocks
// until the tables are built and checked; without it a build still running counts as able.
[[nodiscard]] std::optional<std::string> cpu_unavailable(shared::Algo algo, bool wait);

}  // namespace worker
