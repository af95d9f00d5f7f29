#pragma once
// `Announcer`: the one place that decides and reports where an algorithm is mined, and that
// reports a new block height. It composes the user-facing texts and sends them with their
// events through the output.
//
// Threads: every member may be called from any thread; it takes no lock of its own (it reads
// atomics, asks the CPU plan without waiting and writes one line per call of the output).

#include <array>
#include <cstdint>

#include "shared/algo.hpp"

namespace shared {

class CpuPlan;
class GpuSlots;
class Output;

class Announcer {
 public:
  // `gpu_planned`: GPUs are meant to mine this algorithm. The references must outlive it.
  Announcer(PerAlgo<bool> gpu_planned, const CpuPlan& cpu, const GpuSlots& gpus, Output& output);

  // Decides and reports where `algo` is mined: one text or error line, a "pow" event and a
  // "status" event. Its state is "mining" while something mines, "preparing" while nothing
  // does yet because a planned GPU is still opening or getting its kernel ready, and "error"
  // when nothing can.
  void announce(Algo algo) const;

  // The pool moved to block `height`, of network difficulty `difficulty`: the height event,
  // then in text mode the line.
  void new_height(std::uint32_t height, double difficulty) const;

 private:
  PerAlgo<bool> gpu_planned_;
  const CpuPlan& cpu_;
  const GpuSlots& gpus_;
  Output& output_;
};

}  // namespace shared
