/*
 * Runs two endless loops that sleep, make one check and act on its result. The outer entry points
 * bind the real clock, sleep and process exit as hooks and pass them to the loops in detail. The
 * idle loop turns a label from its check into a message and a process exit. The stall loop
 * compares launch times with the clock, sets or clears stall marks, tells the job board once the
 * marks are settled, and only then prints.
 */
#include "watchdog/watchdog.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "shared/clock.hpp"
#include "shared/cpu_plan.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"

namespace watchdog {

namespace {

using shared::Algo;

// now_us holds a reference to the clock, so the clock must outlive the returned hooks; the other
// two capture nothing.
detail::Hooks default_hooks(const shared::MinerClock& clock) {
  detail::Hooks hooks;
  hooks.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  hooks.now_us = [&clock] { return clock.now_us(); };
  hooks.exit = [](int status) { platform::exit_process(status); };
  return hooks;
}

// A slot past the end of the names still gets a label: with two names, slot 2 is "GPU 2".
std::string gpu_label(const std::vector<std::string>& names, std::size_t slot) {
  return slot < names.size() ? names[slot] : "GPU " + std::to_string(slot);
}

}  // namespace

std::string idle_exit_message(std::string_view label) {
  return "kyv-miner: every GPU worker has stopped and the CPU is not mining " + std::string(label) +
         " - \nnothing is being mined. Exiting with an error so this is noticed.\n"
         "Common causes: a driver too old for the kernel, or a GPU that fell off the bus.";
}

void run_idle_watchdog(SharedParts shared) {
  const detail::Hooks hooks = default_hooks(shared.clock);
  detail::run_idle_watchdog(shared, hooks);
}

void run_stall_watchdog(std::vector<std::string> device_names, SharedParts shared) {
  const detail::Hooks hooks = default_hooks(shared.clock);
  detail::run_stall_watchdog(device_names, shared, hooks);
}

namespace detail {

bool cpu_backup(const SharedParts& s, Algo algo) {
  return s.cpu.cpu_mines(algo, s.gpus.gpu_mines(algo));
}

std::optional<std::string> idle_check(const SharedParts& s) {
  if (s.gpus.gpu_workers_alive() != 0) {
    return std::nullopt;
  }
  const Algo algo = s.board.current_algo();
  // With no algorithm there is nothing to ask the CPU plan about, so any mining or stand-by thread
  // is enough to carry on.
  if (algo == shared::ALGO_NONE) {
    if (s.cpu.mining_threads() + s.cpu.standby_threads() == 0) {
      return std::string("this job");
    }
    return std::nullopt;
  }
  if (algo != shared::ALGO_KYVHASH) {
    return std::string(shared::algo_name(algo));
  }
  const bool cpu_unable = !s.cpu.cpu_can_mine(algo).has_value();
  // Stand-by threads count only while no GPU mines the algorithm, the same rule by which
  // CpuWorker::step lets them work. With 0 mining and 4 stand-by threads and gpu_mines false, the
  // check carries on.
  const bool standby_mines = s.cpu.standby_threads() > 0 && !s.gpus.gpu_mines(algo);
  if (cpu_unable || (s.cpu.mining_threads() == 0 && !standby_mines)) {
    return std::string(shared::algo_name(algo));
  }
  return std::nullopt;
}

std::vector<StallEvent> stall_check(const SharedParts& s, const std::vector<std::string>& names,
                                    std::uint64_t now) {
  const Algo algo = s.board.current_algo();
  const bool job_held = s.board.has_job();
  // Shifting a 32-bit value by 32 or more is undefined, so such an id gets no bit and may_mark
  // turns false. Id 3 gives 8.
  const std::uint32_t algo_bit = algo.id() < 32 ? (1u << algo.id()) : 0u;
  const bool may_mark = algo != shared::ALGO_NONE && job_held && algo_bit != 0;

  std::vector<StallEvent> events;
  for (std::size_t i = 0; i < s.gpus.size(); ++i) {
    const std::uint32_t caps = s.gpus.gpu_caps(i);
    const std::uint64_t done = s.gpus.gpu_last_launch_done_us(i);
    const std::uint64_t mark = s.gpus.gpu_stalled_since_us(i);
    // Marked slots are handled before may_mark is looked at, so a mark can be cleared even when no
    // job is held. Only a launch that finished after the mark was set counts as a recovery.
    if (mark != 0) {
      if (caps == 0) {
        s.gpus.unmark_stalled(i);  // its worker gave up: nothing to report
      } else if (done > mark) {
        s.gpus.unmark_stalled(i);
        events.push_back({StallEvent::Kind::resumed, i, 0});
      }
      continue;
    }
    if (!may_mark || (caps & algo_bit) == 0) {
      continue;
    }
    // The latest of the three times counts, so a new job or a GPU that has just become ready gets
    // the full 90 s. With done at 50 s, ready at 20 s and the job started at 150 s, a check at 200
    // s sees 50 s idle; one at 241 s sees 91 s and marks the slot.
    const std::uint64_t reference =
        std::max({done, s.gpus.gpu_ready_at_us(i), s.board.job_started_us()});
    // A launch may finish after now was read; the unsigned difference would then wrap to a huge
    // idle time, so it becomes 0.
    const std::uint64_t idle = now > reference ? now - reference : 0;
    if (idle > STALL_AFTER_US) {
      s.gpus.mark_stalled(i, now);
      events.push_back({StallEvent::Kind::stalled, i, idle / 1'000'000});
    }
  }

  // Called after the loop, so several changes in one check lead to one call, made when all marks
  // are up to date.
  if (algo != shared::ALGO_NONE && !events.empty()) {
    s.board.capability_changed(algo);
  }

  for (const StallEvent& event : events) {
    // Read again for each line, as the job may have changed since the check began. cpu_backup asks
    // gpu_mines, so it too must run after the marks were updated.
    const Algo current = s.board.current_algo();
    const std::string algo_label = current == shared::ALGO_NONE
                                       ? std::string("the job")
                                       : std::string(shared::algo_name(current));
    const std::string gpu = gpu_label(names, event.slot);
    if (event.kind == StallEvent::Kind::resumed) {
      s.output.error("[gpu] " + gpu + ": a launch finished again - it mines " + algo_label +
                     " again.");
      continue;
    }
    const std::string meanwhile = cpu_backup(s, current)
                                      ? "The CPU mines " + algo_label + " meanwhile."
                                      : std::string(
                                            "No CPU threads stand in for it (they do in "
                                            "--backend auto).");
    s.output.error("[gpu] " + gpu + ": no launch finished in " + std::to_string(event.seconds) +
                   " s - its kernel is still loading, or the card or its driver stopped "
                   "answering. " +
                   meanwhile + " It takes " + algo_label +
                   " back as soon as a launch finishes. If this keeps happening, report it "
                   "with this log.");
  }
  return events;
}

void run_idle_watchdog(const SharedParts& shared, const Hooks& hooks) {
  for (;;) {
    // Sleeping first puts the first check one interval after the start.
    hooks.sleep(IDLE_CHECK_INTERVAL);
    if (const auto label = idle_check(shared)) {
      shared.output.error(idle_exit_message(*label));
      hooks.exit(IDLE_EXIT_STATUS);
      std::terminate();  // an exit hook that returns is a broken seam
    }
  }
}

void run_stall_watchdog(const std::vector<std::string>& device_names, const SharedParts& shared,
                        const Hooks& hooks) {
  for (;;) {
    hooks.sleep(STALL_CHECK_INTERVAL);
    static_cast<void>(stall_check(shared, device_names, hooks.now_us()));
  }
}

}  // namespace detail
}  // namespace watchdog
