#include "gpu_worker/tune.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "shared/output.hpp"
#include "telemetry/telemetry.hpp"
#include "text/number.hpp"

namespace gpu_worker {

namespace {

using namespace tune_state;
using namespace tune_action;

constexpr Window BASE_WINDOW{16};

std::uint64_t bytes_of(Window w) {
  return tuning::table_bytes(w).value_or(0);
}

std::string gib(Window w) {
  return text::format_fixed(static_cast<double>(bytes_of(w)) / static_cast<double>(1ULL << 30), 1);
}

std::string signed_suffix(Window w) {
  return w.signed_digits() ? ", the kernel with 16 nonces a thread" : "";
}

std::string signed_percent(double value) {
  std::string text = value >= 0 ? "+" : "";
  text += text::format_fixed(value, 1);
  return text;
}

std::string seconds_text(Duration d) {
  return text::format_fixed(std::chrono::duration<double>(d).count(), 1);
}

// Hashes over the summed time, the time taken as at least one nanosecond.
double rate(std::uint64_t hashes, Duration time) {
  const double seconds = std::max(std::chrono::duration<double>(time).count(), 1e-9);
  return static_cast<double>(hashes) / seconds;
}

bool reached(Duration time, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(time) >= limit;
}

}  // namespace

Tune::Tune(shared::Output& output, Window default_window, std::uint64_t gpu,
           std::shared_ptr<tuning::TuningFile> file, TuneHooks hooks)
    : target_window_(default_window),
      output_(output),
      gpu_(gpu),
      file_(std::move(file)),
      hooks_(std::move(hooks)) {
  if (!hooks_.driver_version) {
    hooks_.driver_version = []() -> std::optional<std::string> {
      const std::optional<telemetry::Telemetry> nvml = telemetry::Telemetry::open();
      if (!nvml) {
        return std::nullopt;
      }
      return nvml->driver_version();
    };
  }
}

void Tune::line(const std::string& text) const {
  if (!output_.json()) {
    output_.line(text);
  }
}

void Tune::error(const std::string& text) const {
  output_.error(text);
}

void Tune::emit(Window window, bool tuning, std::optional<std::pair<Window, double>> tried,
                std::optional<std::uint64_t> bytes) const {
  output_.event(ipc::Event::Tables{
      .gpu = gpu_,
      .window = window.code(),
      .mib = bytes.value_or(bytes_of(window)) >> 20,
      .tuning = tuning,
      .tried = tried ? std::optional(tried->first.code()) : std::nullopt,
      .gain_pct = tried ? std::optional(tried->second) : std::nullopt,
  });
}

void Tune::decide(backend::MiningBackend& backend) {
  decided_ = true;
  name_ = backend.name();
  const std::optional<backend::Memory> memory = backend.memory();
  if (!memory) {
    // Such a card is never tuned, and its tables may have a layout of their own (OpenCL's).
    emit(target_window_, false, std::nullopt, backend.table_bytes(target_window_).value_or(0));
    return;
  }
  const std::string driver = hooks_.driver_version().value_or("unknown");
  key_ = tuning::card_key(name_, memory->total >> 20, driver);
  // A switch frees the tables of the current window, so they count as room. The driver's free
  // size may be anything: the sum stops at the largest value instead of wrapping, which loses
  // nothing, as a need past that value fits no budget.
  const std::uint64_t base = bytes_of(BASE_WINDOW);
  const std::uint64_t available = memory->free > std::numeric_limits<std::uint64_t>::max() - base
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : memory->free + base;
  std::vector<Window> list =
      tuning::candidates(available, [&backend](Window w) { return backend.local_memory(w); });

  const std::optional<tuning::Choice> remembered = file_->recall(key_);
  if (remembered && remembered->window <= BASE_WINDOW) {
    line("[gpu] " + name_ + ": KYVHash window 16 - remembered for this card");
    emit(target_window_, false, std::nullopt);
    return;
  }
  bool tuning_now = false;
  if (remembered) {
    const Window w = remembered->window;
    if (std::find(list.begin(), list.end(), w) == list.end()) {
      line("[gpu] " + name_ + ": KYVHash window " + tuning::name(w) +
           " was chosen for this card, but its tables do not fit now - staying at 16");
      emit(target_window_, false, std::nullopt);
      return;
    }
    candidates_.emplace();
    candidate_ = w;
    state_ = Remembered{w};
    line("[gpu] " + name_ + ": KYVHash window " + tuning::name(w) + signed_suffix(w) + " (" +
         gib(w) + " GiB of tables) was chosen for this card - switching to it");
  } else {
    if (list.empty()) {
      emit(target_window_, false, std::nullopt);
      return;
    }
    candidate_ = list.front();
    candidates_.emplace(list.begin() + 1, list.end());
    state_ = WarmUp{};
    tuning_now = true;
    line("[gpu] " + name_ + ": tuning the KYVHash window - measuring window " +
         tuning::name(candidate_) + signed_suffix(candidate_) + " (" + gib(candidate_) +
         " GiB of tables, built on the card) against 16 over the next few minutes");
  }
  emit(target_window_, tuning_now, std::nullopt);
  compile_ahead_ = backend.compile_kyvhash_ahead(candidate_);
  compiling_ = true;
  compiled_ = false;
}

bool Tune::poll_compile_ahead() {
  if (!compiling_ || (compile_ahead_ && !compile_ahead_->ready())) {
    return false;
  }
  compiling_ = false;
  compile_ahead_.reset();
  compiled_ = true;
  if (std::holds_alternative<Remembered>(state_)) {
    act(Switch{candidate_});
    return true;
  }
  return false;
}

void Tune::judge(double start_rate, double candidate_rate, double recheck_rate) {
  const double r1 = start_rate;
  const double rc = candidate_rate;
  const double r2 = recheck_rate;
  const double average = (r1 + r2) * 0.5;
  const bool stable = std::fabs(r1 - r2) <= average * STABLE_SHARE;
  if (rc > average * KEEP_FACTOR) {
    state_ = Adopt{average, rc, stable};
    act(Switch{candidate_});
    return;
  }
  // A loss ends the tuning of its kind: go on with the first window of the other kind.
  std::vector<Window>& rest = *candidates_;
  const auto other = std::find_if(rest.begin(), rest.end(), [&](Window c) {
    return c.signed_digits() != candidate_.signed_digits();
  });
  if (other != rest.end()) {
    const Window next = *other;
    const Window measured = candidate_;
    rest.erase(rest.begin(), other + 1);
    candidate_ = next;
    state_ = CandidateWarmUp{r2, {}};
    act(NotKept{next, average, rc, measured});
  } else {
    state_ = Done{};
    act(Finish{stable, tuning::Choice{BASE_WINDOW, average, candidate_, rc}});
  }
}

void Tune::measure(Window w, std::uint64_t n, Duration t) {
  if (poll_compile_ahead()) {
    return;
  }
  if (auto* s = std::get_if<WarmUp>(&state_)) {
    if (w == BASE_WINDOW && compiled_) {
      s->time += t;
      if (reached(s->time, WARM_UP)) {
        state_ = Baseline{};
      }
    }
  } else if (auto* s = std::get_if<Baseline>(&state_)) {
    if (w == BASE_WINDOW) {
      s->hashes += n;
      s->time += t;
      if (reached(s->time, MEASURE)) {
        state_ = CandidateWarmUp{rate(s->hashes, s->time), {}};
        act(Switch{candidate_});
      }
    }
  } else if (auto* s = std::get_if<CandidateWarmUp>(&state_)) {
    if (w == candidate_) {
      s->time += t;
      if (reached(s->time, SETTLE)) {
        state_ = Candidate{s->start_rate, 0, {}};
      }
    }
  } else if (auto* s = std::get_if<Candidate>(&state_)) {
    if (w == candidate_) {
      s->hashes += n;
      s->time += t;
      if (reached(s->time, MEASURE)) {
        state_ = BackWarmUp{s->start_rate, rate(s->hashes, s->time), {}};
        act(Switch{BASE_WINDOW});
      }
    }
  } else if (auto* s = std::get_if<BackWarmUp>(&state_)) {
    if (w == BASE_WINDOW) {
      s->time += t;
      if (reached(s->time, SETTLE)) {
        state_ = Recheck{s->start_rate, s->candidate_rate, 0, {}};
      }
    }
  } else if (auto* s = std::get_if<Recheck>(&state_)) {
    if (w == BASE_WINDOW) {
      s->hashes += n;
      s->time += t;
      if (reached(s->time, MEASURE)) {
        judge(s->start_rate, s->candidate_rate, rate(s->hashes, s->time));
      }
    }
  }
}

void Tune::apply_switches(backend::MiningBackend& backend) {
  while (pending_switch_) {
    const Window w = *pending_switch_;
    pending_switch_.reset();
    if (backend.kyvhash_window() != w) {
      const auto prepared = backend.prepare_kyvhash(w);
      if (!prepared) {
        error("[gpu] " + backend.name() + ": switching to KYVHash window " + tuning::name(w) +
              " failed: " + prepared.error());
        if (!candidates_) {
          continue;
        }
        target_window_ = BASE_WINDOW;
        const auto* warming = std::get_if<CandidateWarmUp>(&state_);
        if (warming != nullptr && candidate_ == w && !candidates_->empty()) {
          const double start_rate = warming->start_rate;
          candidate_ = candidates_->front();
          candidates_->erase(candidates_->begin());
          state_ = CandidateWarmUp{start_rate, {}};
          line("[gpu] " + name_ + ": trying KYVHash window " + tuning::name(candidate_) +
               " instead");
          act(Switch{candidate_});
        } else {
          state_ = Done{};
          line("[gpu] " + name_ + ": staying at KYVHash window 16");
          const Window tried = w == BASE_WINDOW ? candidate_ : w;
          act(Finish{w != BASE_WINDOW, tuning::Choice{BASE_WINDOW, 0, tried, 0}});
        }
        continue;
      }
      line("[gpu] " + backend.name() + ": KYVHash window " + tuning::name(w) +
           " ready, self-test passed (" + seconds_text(*prepared) + " s)");
    }
    if (!candidates_) {
      continue;
    }
    if (std::holds_alternative<Remembered>(state_)) {
      state_ = Done{};
      act(Finish{false, tuning::Choice{w, 0, w, 0}});
    } else if (const auto* adopt = std::get_if<Adopt>(&state_);
               adopt != nullptr && candidate_ == w) {
      const Adopt won = *adopt;
      state_ = Done{};
      act(Finish{won.stable, tuning::Choice{w, won.average, w, won.candidate_rate}});
    }
  }
}

void Tune::act(TuneAction action) {
  if (const auto* s = std::get_if<Switch>(&action)) {
    target_window_ = s->window;
    pending_switch_ = s->window;
  } else if (const auto* n = std::get_if<NotKept>(&action)) {
    line("[gpu] " + name_ + ": KYVHash window " + tuning::name(n->measured) + " measured " +
         signed_percent((n->candidate_rate / n->average - 1) * 100) +
         " % against 16 - not kept, measuring window " + tuning::name(n->next) + " next");
    target_window_ = n->next;
    pending_switch_ = n->next;
  } else if (const auto* f = std::get_if<Finish>(&action)) {
    finish(f->remember, f->choice);
  }
}

void Tune::finish(bool remember, const tuning::Choice& choice) {
  candidates_.reset();
  compiling_ = false;
  compile_ahead_.reset();

  std::optional<double> gain;
  if (choice.start_rate > 0 && choice.tried_rate > 0) {
    gain = (choice.tried_rate / choice.start_rate - 1) * 100;
    line("[gpu] " + name_ + ": KYVHash window " + tuning::name(choice.tried) + " measured " +
         signed_percent(*gain) + " % against 16 - " +
         (choice.window == choice.tried ? "kept" : "staying at 16") +
         (remember ? ""
                   : " for now: 16 measured differently before and after, so the next start "
                     "measures again"));
  }
  if (remember) {
    if (const auto stored = file_->remember(key_, choice); !stored) {
      error("[gpu] " + name_ + ": could not remember the tuned window (" + stored.error() +
            ") - it measures again next time");
    }
  }
  if (gain) {
    emit(target_window_, false, std::pair{choice.tried, *gain});
  } else {
    emit(target_window_, false, std::nullopt);
  }
}

}  // namespace gpu_worker
