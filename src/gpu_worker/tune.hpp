#pragma once
// `Tune`: the table-window tuning of one GPU worker. Every card starts at window 16; a card that
// reports its free memory (CUDA) may measure bigger windows under live mining, one candidate at
// a time against fresh measurements of 16 before and after it, keep one only when it is clearly
// faster, and remember the outcome per card in the tuning file, so the next start switches to the
// remembered window without measuring. OpenCL cards stay at 16.
//
// The worker drives it at three points: `decide` once when window 16 is first loaded, `measure`
// after every collected launch while a tuning is in progress, and `apply_switches` at every job
// start while a switch is pending. `act` carries out what a step decided.
//
// Threads: the record belongs to its worker thread. The compile ahead runs on a backend thread
// and reports only through its completion handle, polled here without waiting. The tuning file
// is the process's one tuning::TuningFile, which locks each read and write itself.
//
// Lines go to standard output in text mode only, except the two failure lines (a failed switch,
// a choice that could not be remembered), which go to standard error in both modes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/backend.hpp"
#include "backend/completion.hpp"
#include "tuning/tuning.hpp"

namespace shared {
class Output;
}

namespace gpu_worker {

using Window = tuning::WindowCode;
using Duration = std::chrono::nanoseconds;

// Phases of a measurement and the data each keeps. Times are exact sums of launch times;
// hashes are summed launch sizes.
namespace tune_state {
struct WarmUp {  // at 16 after the candidate's kernel compiled, 90 s, not counted
  Duration time{};
};
struct Baseline {  // measuring 16 for 60 s
  std::uint64_t hashes = 0;
  Duration time{};
};
struct CandidateWarmUp {  // at the candidate, 30 s, not counted
  double start_rate = 0;
  Duration time{};
};
struct Candidate {  // measuring the candidate for 60 s
  double start_rate = 0;
  std::uint64_t hashes = 0;
  Duration time{};
};
struct BackWarmUp {  // at 16 again, 30 s, not counted
  double start_rate = 0;
  double candidate_rate = 0;
  Duration time{};
};
struct Recheck {  // measuring 16 again for 60 s
  double start_rate = 0;
  double candidate_rate = 0;
  std::uint64_t hashes = 0;
  Duration time{};
};
struct Adopt {  // switching to the winning candidate
  double average = 0;
  double candidate_rate = 0;
  bool stable = false;
};
struct Remembered {  // switching to the window the tuning file names for this card
  Window window;
};
struct Done {};
}  // namespace tune_state

using TuneState =
    std::variant<tune_state::WarmUp, tune_state::Baseline, tune_state::CandidateWarmUp,
                 tune_state::Candidate, tune_state::BackWarmUp, tune_state::Recheck,
                 tune_state::Adopt, tune_state::Remembered, tune_state::Done>;

// What a step asks `Tune::act` to do.
namespace tune_action {
struct Nothing {};
struct Switch {
  Window window;
};
struct NotKept {
  Window next;
  double average = 0;         // the averaged rate of 16
  double candidate_rate = 0;  // the rate of the measured window
  Window measured;
};
struct Finish {
  bool remember = false;
  tuning::Choice choice;
};
}  // namespace tune_action

using TuneAction = std::variant<tune_action::Nothing, tune_action::Switch, tune_action::NotKept,
                                tune_action::Finish>;

// Phase lengths, on the whole seconds of the summed launch times.
inline constexpr std::chrono::seconds WARM_UP{90};
inline constexpr std::chrono::seconds MEASURE{60};
inline constexpr std::chrono::seconds SETTLE{30};
// A candidate must beat the averaged rate of 16 by more than this factor to be adopted.
inline constexpr double KEEP_FACTOR = 1.005;
// The two measurements of 16 differing by more than this share of their average is unstable:
// the outcome is used but not remembered.
inline constexpr double STABLE_SHARE = 0.05;

// The card's outside world as the tuning sees it; empty members take the process's own.
struct TuneHooks {
  // The NVIDIA driver version text for the card key; empty: NVML's, through telemetry.
  std::function<std::optional<std::string>()> driver_version;
};

class Tune {
 public:
  // No tuning and no pending switch; the target window is `default_window` (start-up: 16).
  // Lines and events go to `output`, which must outlive the tuning; choices are recalled from
  // and remembered in `file` (not null).
  Tune(shared::Output& output, Window default_window, std::uint64_t gpu,
       std::shared_ptr<tuning::TuningFile> file, TuneHooks hooks = {});

  // The decision: once in the worker's life, when the backend has window 16 loaded. Decides
  // between no tuning (one tables event), switching to a remembered window and a tuning.
  void decide(backend::MiningBackend& backend);

  // After a collected launch, with the run's window (the backend's window when the run began),
  // the launch's nonce count and its time. Only launches of the right window count.
  void measure(Window window, std::uint64_t nonces, Duration time);

  // At a job start: loads each pending window in turn, handling a failed preparation.
  void apply_switches(backend::MiningBackend& backend);

  void act(TuneAction action);

  // The tables event for this card (JSON mode only), with the window's table bytes of the CUDA
  // layout unless `bytes` gives the card's own.
  void emit(Window window, bool tuning, std::optional<std::pair<Window, double>> tried,
            std::optional<std::uint64_t> bytes = std::nullopt) const;

  // A tuning, or a switch to a remembered window, is in progress.
  [[nodiscard]] bool in_progress() const noexcept { return candidates_.has_value(); }

  // The window the worker aims to mine at: `default_window` at first, then each window switched
  // to (16 again after a failed switch).
  [[nodiscard]] Window target_window() const noexcept { return target_window_; }
  // A window waiting for the next job start to be loaded.
  [[nodiscard]] std::optional<Window> pending_switch() const noexcept { return pending_switch_; }
  [[nodiscard]] bool decided() const noexcept { return decided_; }
  // The card's key in the tuning file; empty until a card that reports its memory is decided.
  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  // The window being measured or switched to, and the ones still to try after it.
  [[nodiscard]] Window candidate() const noexcept { return candidate_; }
  [[nodiscard]] const std::optional<std::vector<Window>>& candidates() const noexcept {
    return candidates_;
  }

 private:
  // Whether a compile ahead that finished led to the switch to a remembered window: measure's
  // first step, taken before any launch counts.
  bool poll_compile_ahead();
  // After the recheck of 16: adopts the candidate when it beat the average of the two rates of
  // 16 clearly, else goes on with the other kind of window or finishes at 16.
  void judge(double start_rate, double candidate_rate, double recheck_rate);
  void finish(bool remember, const tuning::Choice& choice);
  void line(const std::string& text) const;
  void error(const std::string& text) const;

  Window target_window_;
  std::optional<Window> pending_switch_;
  bool decided_ = false;
  std::string name_;
  std::string key_;
  std::optional<std::vector<Window>> candidates_;
  Window candidate_;
  TuneState state_ = tune_state::Done{};
  std::optional<backend::CompletionHandle> compile_ahead_;
  bool compiling_ = false;
  bool compiled_ = false;
  shared::Output& output_;
  std::uint64_t gpu_;
  std::shared_ptr<tuning::TuningFile> file_;
  TuneHooks hooks_;
};

}  // namespace gpu_worker
