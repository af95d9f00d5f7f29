/*
 * Drives one card from opening to giving up. run_gpu_worker starts a Worker and calls step() until
 * it returns false; each step takes the current job, brings the wanted table window onto the card
 * and hands the job to mine(). There top_up() queues nonce ranges and advances the search position
 * in progress_, and every collected launch is rechecked on the CPU, counted and timed to size
 * later launches. The position moves on when a launch is queued, not when it is collected, so
 * device_error() has to rewind it to the oldest lost launch. progress_ outlives a single mine()
 * call, which lets the same work continue after a window switch or a reopen.
 */
#include "gpu_worker/gpu_worker.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include "backend/discovery.hpp"
#include "shared/announcer.hpp"
#include "shared/clock.hpp"
#include "shared/counters.hpp"
#include "shared/found_shares.hpp"
#include "shared/gpu_slots.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"
#include "text/hex.hpp"
#include "text/number.hpp"
#include "tuning/tuning.hpp"

namespace gpu_worker {

namespace detail {

namespace {

// One more than the largest 32-bit nonce, hence the 64-bit type: sums and differences with it must
// not be cut to 32 bits.
constexpr std::uint64_t NONCE_SPACE = std::uint64_t{1} << 32;
constexpr std::uint32_t MAX_BATCH = 1U << 24;
constexpr std::uint32_t QUIET_HITS = 16;
constexpr std::uint32_t QUIET_LAUNCHES_TO_RAISE = 64;
// A cap below this can be doubled within 32 bits; one that has reached it is removed instead, see
// note_overflow().
constexpr std::uint32_t CAP_LIMIT = 1U << 31;
constexpr auto PAUSE_SLICE = std::chrono::milliseconds(5);

// A wrapped unsigned sum is smaller than either operand, which is how the overflow is noticed.
// Sticking at the maximum keeps the extranonce2 search from wrapping round to low values it has
// already covered.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? ~std::uint64_t{0} : sum;
}

double seconds_of(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// Rounds down to a multiple of the granule, keeping at least one granule.
std::uint32_t to_granule(std::uint32_t n, std::uint32_t granule) {
  // With a granule of 256, 1000 becomes 768 and 100 becomes 256. The granule must not be 0; mine()
  // raises it to at least 1.
  return std::max(n - n % granule, granule);
}

}  // namespace

// Members are initialised in the order the class declares them, so the label is read from device_,
// not from the moved-from parameter, and tune_ can take its hooks from hooks_. The Closed backend
// stands in until start(), so backend_ is not null even if the card never opens.
Worker::Worker(SharedParts shared, backend::GpuDevice device, std::uint64_t gpu,
               std::uint64_t first_extranonce2, std::uint64_t stride, WorkerHooks hooks,
               std::optional<ResumePoint> resume)
    : shared_(shared),
      device_(std::move(device)),
      label_(device_.label()),
      gpu_(gpu),
      first_extranonce2_(first_extranonce2),
      stride_(stride == 0 ? 1 : stride),
      hooks_(std::move(hooks)),
      backend_(std::make_unique<backend::Closed>()),
      tune_(*shared.output, shared.default_window, gpu, shared.tuning_file, hooks_.tune) {
  // A resume point overrides the start position. Its job goes into previous_job_, because mine()
  // keeps the position only if the next job is the same work as that one.
  progress_.extranonce2 = first_extranonce2;
  if (resume) {
    previous_job_ = std::move(resume->job);
    progress_.extranonce2 = resume->extranonce2;
    progress_.next_nonce = resume->next_nonce;
    progress_.batch = resume->batch;
    progress_.batch_cap = resume->batch_cap;
  }
  if (!hooks_.open) {
    // The backend reports to the worker's output, which its shared ownership keeps alive for
    // as long as a backend's compile thread runs.
    hooks_.open = [output = shared_.output](const backend::GpuDevice& d) {
      return backend::open_backend_with_fallback(d, output);
    };
  }
  if (!hooks_.reference) {
    hooks_.reference = consensus::KYVHASH;
  }
  if (!hooks_.cpu_can_check) {
    hooks_.cpu_can_check = [] { return std::expected<void, std::string>{}; };
  }
  if (!hooks_.now) {
    hooks_.now = [] { return Clock::now(); };
  }
  if (!hooks_.sleep) {
    hooks_.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  }
}

Worker::~Worker() {
  stop();
}

void Worker::log(const std::string& text) {
  shared::Output& out = *shared_.output;
  if (out.json()) {
    out.event(ipc::Event::Log{text});
  } else {
    out.line(text);
  }
}

void Worker::error(const std::string& text) {
  shared_.output->error(text);
}

// Whether GPUs are still opening or getting ready changes what the announcement of the
// current algorithm says while no GPU mines it.
void Worker::reannounce() {
  // Nothing is announced before a first algorithm is known, or while some GPU mines the current
  // one, as the wording then does not depend on cards getting ready.
  const shared::Algo algo = shared_.board.current_algo();
  if (algo != shared::ALGO_NONE && !shared_.gpus.gpu_mines(algo)) {
    shared_.announcer.announce(algo);
  }
}

void Worker::settled() {
  // Settling comes before announcing so that the announcement no longer counts this card as
  // opening. start() gets here on success and on failure alike.
  shared_.gpus.settle();
  reannounce();
}

// The card is offered only once its kernel passed the self-test, so that the stand-by CPU
// threads mine on while it loads; until then it is announced as getting ready.
void Worker::preparing() {
  if (backend_->has_kernel(shared::ALGO_KYVHASH)) {
    shared_.gpus.mark_preparing(gpu_);
  }
}

void Worker::preparation_ended(bool ready) {
  // The mark is cleared before the guard changes, so an announcement made by that change no longer
  // shows the card as getting ready. The capability is compared before and after to announce once:
  // by the guard if it changed, otherwise by reannounce(), and then only if the mark was really
  // set.
  const bool was_preparing = shared_.gpus.unmark_preparing(gpu_);
  const bool held = guard_->holds(shared::ALGO_KYVHASH);
  if (ready) {
    guard_->advertise();
  } else {
    guard_->withdraw();
  }
  // A change of the capability announces by itself.
  if (was_preparing && held == guard_->holds(shared::ALGO_KYVHASH)) {
    reannounce();
  }
}

bool Worker::start() {
  auto opened = hooks_.open(device_);
  if (!opened) {
    error("[gpu] could not open " + label_ + ": " + opened.error());
    settled();
    return false;
  }
  backend_ = std::move(*opened);
  log("[gpu] started: " + backend_->name());
  // Marked before the guard publishes, so whatever is announced from there on already counts this
  // card as getting ready.
  preparing();
  guard_.emplace(shared_.gpus, shared_.board, shared_.clock, shared_.cpu, gpu_);
  // The callback reads backend_ when it is called, so it must not outlive the worker; stop()
  // destroys the guard before it replaces the backend.
  guard_->publish([this](shared::Algo a) { return backend_->supports(a); });
  settled();
  want_newer_ = false;
  return true;
}

void Worker::stop() {
  // Both the thread body and the destructor may call this after step() already did. The flag keeps
  // worker_stopped() from counting the same worker twice.
  if (stopped_) {
    return;
  }
  stopped_ = true;
  // The capability goes first, so the card is no longer offered by the time its backend is
  // released. After a failed start() there is no guard and this does nothing.
  guard_.reset();
  backend_ = std::make_unique<backend::Closed>();
  shared_.gpus.worker_stopped();
  if (shared_.gpus.unmark_preparing(gpu_)) {
    reannounce();
  }
}

// Ensures the kernel for the tuning's target window is on the card, or records why not. It returns
// at once when that window is loaded already, or when its last preparation failed: step() calls
// this for each KYVHash job, and would otherwise repeat a load of perhaps a minute and its error.
void Worker::load_window() {
  const Window w = tune_.target_window();
  if (backend_->kyvhash_window() == w) {
    return;
  }
  if (failed_window_ == w) {
    return;  // prepared again only after another window or a reopen
  }
  std::expected<std::chrono::nanoseconds, std::string> prepared;
  // Asked before the load, since it may wait for the CPU tables and a kernel whose hits cannot be
  // checked is of no use. A refusal takes the same path as a failed self-test.
  if (const std::expected<void, std::string> can_check = hooks_.cpu_can_check(); !can_check) {
    prepared = std::unexpected("no CPU reference to check it against: " + can_check.error());
  } else {
    log("[gpu] " + backend_->name() + ": loading the KYVHash kernel, window " + tuning::name(w) +
        (backend_->compiles_kernel_at_load()
             ? " - the driver compiles it now, which can take a minute or more"
             : ""));
    prepared = backend_->prepare_kyvhash(w);
  }
  if (!prepared) {
    failed_window_ = w;
    const std::string text = backend_->name() + ": KYVHash with window " + tuning::name(w) +
                             " is NOT usable on this GPU - " + prepared.error() +
                             ". It mines no KYVHash there; in --backend auto the CPU does "
                             "instead. Report it.";
    error("[gpu] " + text);
    shared_.output->event(ipc::Event::Status{ipc::PoolState::error, text});
    preparation_ended(false);
    return;
  }
  failed_window_.reset();
  log("[gpu] " + backend_->name() + ": KYVHash kernel ready - window " + tuning::name(w) +
      ", self-test passed (" + text::format_fixed(seconds_of(*prepared), 1) + " s)");
  preparation_ended(true);
}

bool Worker::step() {
  if (stopped_) {
    return false;
  }
  // After a job that was skipped or searched to its end, only a later generation will do. Plain
  // wait_for_job() would hand back the same job at once and the loop would spin.
  auto [generation, job] =
      want_newer_ ? shared_.board.wait_for_job_after(generation_) : shared_.board.wait_for_job();
  generation_ = generation;
  want_newer_ = false;

  if (job.algo == shared::ALGO_KYVHASH && backend_->has_kernel(shared::ALGO_KYVHASH)) {
    // Pending switches are applied before load_window(), which loads whatever target window
    // results from them. No launch is queued at this point, because mine() drains or abandons its
    // queue before it returns.
    tune_.apply_switches(*backend_);
    load_window();
    if (!tune_.decided() && backend_->kyvhash_window() == Window{16}) {
      tune_.decide(*backend_);
    }
    // A card that became able moved the generation itself: the job held is mined, not
    // dropped as stale (it is another one only when the pool moved meanwhile).
    if (shared_.board.job_generation() != generation) {
      std::tie(generation, job) = shared_.board.wait_for_job();
      generation_ = generation;
    }
  }

  if (job.algo != shared::ALGO_KYVHASH || !backend_->supports(shared::ALGO_KYVHASH)) {
    // The algorithm is remembered so that a series of jobs the card cannot hash logs one error,
    // not one per job. Mining a job clears it, and the message can then appear again.
    if (job.algo != named_algo_) {
      error("[miner] " + backend_->name() + " has no " + std::string(shared::algo_name(job.algo)) +
            " implementation - idle until a job it can hash");
      named_algo_ = job.algo;
    }
    want_newer_ = true;
    return true;
  }

  // Read now because the job is moved into mine() and the Exhausted message below still needs it.
  const std::uint32_t extranonce2_size = static_cast<std::uint32_t>(job.extranonce2_size);
  const RunEnd end = mine(std::move(job), generation);

  // One collected launch proves the card works again, so MAX_REOPENS limits reopenings without any
  // result between them, not those over the worker's whole life.
  if (progress_.launches > 0) {
    progress_.reopen_attempts = 0;
  }
  progress_.launches = 0;
  named_algo_ = shared::ALGO_NONE;
  switch (end) {
    case RunEnd::Running:
    case RunEnd::Stale:
      break;  // the current job next: the same one again when only a switch was pending
    case RunEnd::Exhausted:
      error("[gpu] " + backend_->name() + ": searched all " + std::to_string(extranonce2_size) +
            "-byte extranonce2 values of this job - idle until the next one");
      want_newer_ = true;
      break;
    case RunEnd::DeviceGone:
      if (!reopen()) {
        stop();
        return false;
      }
      break;
  }
  return true;
}

bool Worker::reopen() {
  ++progress_.reopen_attempts;
  // The count was raised just above, so attempts 1 to 5 reopen the card and the sixth gives up. A
  // false result makes step() stop the worker for good.
  if (progress_.reopen_attempts > MAX_REOPENS) {
    error("[gpu] " + label_ + " has failed " + std::to_string(progress_.reopen_attempts) +
          " times after reopening - giving up on it. The card or its driver needs attention.");
    return false;
  }
  error("[gpu] " + label_ + " stopped answering - reopening in " +
        std::to_string(REOPEN_PAUSE.count()) + " s (" + std::to_string(progress_.reopen_attempts) +
        "/" + std::to_string(MAX_REOPENS) + ")");
  shared_.gpus.mark_preparing(gpu_);  // set first: the withdrawal announces it getting ready
  guard_->withdraw();
  hooks_.sleep(REOPEN_PAUSE);
  backend_ = std::make_unique<backend::Closed>();  // releases the card before it opens again
  auto opened = hooks_.open(device_);
  if (!opened) {
    error("[gpu] " + label_ + " could not be reopened: " + opened.error() + " - this worker stops");
    return false;
  }
  backend_ = std::move(*opened);
  if (!shared_.output->json()) {
    shared_.output->line("[gpu] reopened: " + backend_->name());
  }
  // A backend without a KYVHash kernel will never reach preparation_ended() through load_window(),
  // so the mark set above has to be cleared here.
  if (!backend_->has_kernel(shared::ALGO_KYVHASH) && shared_.gpus.unmark_preparing(gpu_)) {
    reannounce();
  }
  guard_->publish([this](shared::Algo a) { return backend_->supports(a); });
  // The new backend starts with a clean failure count and no earlier collect time, which would
  // otherwise count the reopening pause as hashing time. Clearing failed_window_ lets
  // load_window() try that window again.
  progress_.failures = 0;
  progress_.first_launch_reported = false;
  last_collect_.reset();
  failed_window_.reset();
  return true;
}

RunEnd Worker::mine(shared::MinerJob job, std::uint64_t generation) {
  // The same work, for example after a window switch, goes on where it stopped. Anything else
  // starts over at this worker's first extranonce2.
  if (!(previous_job_ && previous_job_->same_work(job))) {
    progress_.extranonce2 = first_extranonce2_;
    progress_.next_nonce = 0;
  }

  JobRun run;
  // The smallest batch is a whole number of granules near 256: a granule of 96 gives 192, one of
  // 1000 gives 1000. The upper bound is never below it, even for a granule larger than MAX_BATCH.
  run.granule = std::max<std::uint32_t>(backend_->launch_granule(shared::ALGO_KYVHASH), 1);
  run.min_batch = std::max<std::uint32_t>(run.granule, 256);
  run.min_batch -= run.min_batch % run.granule;
  run.max_batch = std::max(run.min_batch, MAX_BATCH);
  progress_.batch =
      to_granule(std::clamp(progress_.batch, run.min_batch, run.max_batch), run.granule);
  run.block_target = consensus::target_from_bits(job.nbits);
  // Below 100 % intensity one launch at a time is queued, so the card really idles during pause();
  // a second queued launch would fill the gap.
  run.depth = shared_.intensity < 100 ? 1 : 2;
  run.window = backend_->kyvhash_window().value_or(Window{});
  run.generation = generation;
  run.job = std::move(job);

  for (;;) {
    if (top_up(run) == Status::DeviceGone) {
      run.end = RunEnd::DeviceGone;
      break;
    }
    // top_up() leaves the queue empty only when the run has ended. Launches queued before a job
    // went stale are thus still collected and checked before the loop leaves.
    if (run.queue.empty()) {
      break;
    }
    // Launches are matched to results by order: the oldest queued one belongs to the next
    // collect().
    InFlight launch = std::move(run.queue.front());
    run.queue.pop_front();

    auto collected = backend_->collect();
    if (!collected) {
      // This launch was already taken off the queue, so its own position is passed as the one to
      // search again from; those behind it are dropped as well.
      if (device_error(run, collected.error(), launch.extranonce2, launch.start_nonce) ==
          Status::DeviceGone) {
        run.end = RunEnd::DeviceGone;
        break;
      }
      continue;
    }
    progress_.failures = 0;
    // The card already runs the next launch while the CPU checks this one. Losing the card
    // here still checks and counts this launch first: its hits are found work.
    const Status next = run.depth == 2 ? top_up(run) : Status::Continue;

    const Clock::time_point now = hooks_.now();
    Duration t{};
    // Without a time from the device, the launch counts from when it was queued or from the
    // previous collect, whichever is later. Queued at 0 ms behind one collected at 100 ms and
    // itself collected at 200 ms, it took 100 ms, not 200.
    if (collected->device_time) {
      t = *collected->device_time;
    } else {
      const Clock::time_point from =
          last_collect_ ? std::max(launch.enqueued_at, *last_collect_) : launch.enqueued_at;
      t = std::max(Duration{0}, std::chrono::duration_cast<Duration>(now - from));
    }
    last_collect_ = now;
    ++progress_.launches;

    note_overflow(launch, collected->reported);
    check_hits(run, launch, std::move(collected->nonces));
    shared_.counters.add_gpu_hashes(launch.count);
    shared_.gpus.launch_done(gpu_, shared_.clock.to_us(now));
    adapt_batch(run, launch, t);
    if (run.window != Window{} && tune_.in_progress()) {
      tune_.measure(run.window, launch.count, t);
    }
    if (!progress_.first_launch_reported) {
      progress_.first_launch_reported = true;
      log("[gpu] " + backend_->name() + ": hashing - its first launch, " +
          std::to_string(launch.count) + " nonces, took " +
          text::format_fixed(seconds_of(t) * 1000, 0) + " ms");
    }
    if (next == Status::DeviceGone) {
      run.end = RunEnd::DeviceGone;
      break;
    }
    pause(t);
  }

  previous_job_ = std::move(run.job);
  return run.end == RunEnd::Running ? RunEnd::Stale : run.end;
}

void Worker::note_overflow(const InFlight& launch, std::uint64_t reported) {
  // An overflow caps the batch at half, rounded up: 1001 nonces give 501. The smaller of launch
  // and cap is halved, since a launch queued before the last halving may still have the old size;
  // 4096 nonces under a cap of 2048 give 1024.
  if (reported > HIT_BUFFER) {
    progress_.quiet_launches = 0;
    const std::uint32_t c =
        progress_.batch_cap ? std::min(launch.count, *progress_.batch_cap) : launch.count;
    progress_.batch_cap = std::max<std::uint32_t>(c / 2 + c % 2, 1);
    if (!progress_.overflow_warned) {
      progress_.overflow_warned = true;
      error("[gpu] kernel reported " + std::to_string(reported) + " hits but only 64 fit in the " +
            "buffer - " + std::to_string(reported - HIT_BUFFER) +
            " nonce(s) dropped. Halving the batch to " + std::to_string(*progress_.batch_cap) +
            " nonces per launch. This means the share difficulty is far below what this device "
            "needs.");
    }
  } else if (progress_.batch_cap && reported > QUIET_HITS) {
    // More than 16 hits still fit, but doubling the batch could bring them too near the 64 slots,
    // so the quiet count starts again. Only 64 launches in a row with 16 hits or fewer raise the
    // cap.
    progress_.quiet_launches = 0;
  } else if (progress_.batch_cap) {
    if (++progress_.quiet_launches == QUIET_LAUNCHES_TO_RAISE) {
      progress_.quiet_launches = 0;
      if (*progress_.batch_cap >= CAP_LIMIT) {
        progress_.batch_cap.reset();
      } else {
        *progress_.batch_cap *= 2;
      }
    }
  }
}

void Worker::check_hits(JobRun& run, const InFlight& launch, std::vector<std::uint32_t> nonces) {
  // A nonce reported twice must not be recorded and submitted as two shares.
  std::sort(nonces.begin(), nonces.end());
  nonces.erase(std::unique(nonces.begin(), nonces.end()), nonces.end());
  // Taken from the launch, not from the run: top_up() may already have rebuilt run.header for the
  // next extranonce2.
  consensus::Header header = launch.header;
  for (const std::uint32_t nonce : nonces) {
    // The unsigned difference checks both ends at once. For start 1000 and count 500, nonce 1499
    // gives 499 and passes, 1500 gives 500 and fails, and 999 wraps to 4294967295 and fails.
    if (static_cast<std::uint32_t>(nonce - launch.start_nonce) >= launch.count) {
      error("[gpu] WARNING: the kernel reported nonce " + text::hex_u32(nonce) +
            " outside its range - ignored");
      continue;
    }
    shared::set_nonce(header, nonce);
    const consensus::Hash hash = hooks_.reference(header);
    if (!consensus::hash_meets_target(hash, run.job.share_target)) {
      error("[gpu] WARNING: false hit from the kernel, nonce=" + text::hex_u32(nonce) +
            " - ignored");
      continue;
    }
    // Tested only for hashes that already met the share target. A job whose bits give no block
    // target yields plain shares.
    const bool is_block = run.block_target && consensus::hash_meets_target(hash, *run.block_target);
    shared_.shares.record_share(shared::ALGO_KYVHASH, shared::share_difficulty(hash), run.job.nbits,
                                is_block);
    shared_.shares.submit(shared::FoundShare{run.job.job_id, launch.extranonce2_bytes,
                                             shared::hash_hex(hash), run.job.ntime, nonce, is_block,
                                             run.job.session});
  }
}

void Worker::adapt_batch(const JobRun& run, const InFlight& launch, Duration t) {
  // The time a full batch would take at this launch's pace.
  const double full = seconds_of(t) * progress_.batch / std::max<std::uint32_t>(launch.count, 1);
  // The batch doubles below 0.2 s and halves above 1 s. If 4096 nonces of an 8192 batch took 0.05
  // s, a full one would take 0.1 s, so it grows to 16384. At an even pace doubling ends below 0.4
  // s and halving above 0.5 s, so one step does not provoke the opposite one.
  if (full < 0.2 && progress_.batch < run.max_batch) {
    const std::uint64_t doubled = std::uint64_t{progress_.batch} * 2;
    progress_.batch = static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, run.max_batch));
  } else if (full > 1.0 && progress_.batch > run.min_batch) {
    progress_.batch = std::max(progress_.batch / 2, run.min_batch);
  }
  progress_.batch = to_granule(progress_.batch, run.granule);
  if (progress_.batch < std::min(run.min_batch, run.max_batch)) {
    progress_.batch = run.min_batch;
  }
  if (progress_.batch >= run.max_batch) {
    progress_.batch = run.max_batch;
  }
}

void Worker::pause(Duration t) {
  const std::uint32_t intensity = shared_.intensity;
  if (intensity >= 100 || t <= Duration{0}) {
    return;
  }
  // The idle time makes the work the intensity's share of the whole: 100 ms of work at 80 % gives
  // 100 * 20 / 80 = 25 ms of pause. Intensity must not be 0 here, as it is the divisor; the half
  // added rounds to the nearest tick.
  const long double exact = static_cast<long double>(t.count()) * (100 - intensity) / intensity;
  const Duration length(static_cast<Duration::rep>(exact + 0.5L));
  const Duration slice = std::min<Duration>(length, PAUSE_SLICE);
  const std::uint64_t generation = shared_.board.job_generation();
  const Clock::time_point deadline = hooks_.now() + length;
  // Sleeping in slices of at most 5 ms lets a new job generation cut a long pause short.
  while (hooks_.now() < deadline && shared_.board.job_generation() == generation) {
    hooks_.sleep(slice);
  }
}

Status Worker::top_up(JobRun& run) {
  while (run.end == RunEnd::Running && run.queue.size() < run.depth) {
    // Checked before each launch, so a new job or a waiting window switch stops the queueing at
    // once. Launches already queued stay for mine() to collect.
    if (shared_.board.job_generation() != run.generation || tune_.pending_switch()) {
      run.end = RunEnd::Stale;
      break;
    }
    const std::uint64_t size = run.job.extranonce2_size;
    // Two bytes allow the values 0 to 65535, so 65536 ends the search. Eight bytes are left out
    // because every 64-bit value fits and a shift by 64 is undefined.
    if (size <= 7 && progress_.extranonce2 >= (std::uint64_t{1} << (8 * size))) {
      run.end = RunEnd::Exhausted;
      break;
    }
    const std::uint32_t n = std::max<std::uint32_t>(
        progress_.batch_cap ? std::min(progress_.batch, *progress_.batch_cap) : progress_.batch, 1);
    const std::uint32_t start = progress_.next_nonce;
    // A launch does not cross the end of the nonce range: from 4294967000 only 296 nonces are
    // left, however large the batch. The last one moves the search on by stride_ and back to nonce
    // 0.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, NONCE_SPACE - start));
    const std::uint64_t e = progress_.extranonce2;
    if (start + std::uint64_t{count} == NONCE_SPACE) {
      progress_.extranonce2 = saturating_add(e, stride_);
      progress_.next_nonce = 0;
    } else {
      progress_.next_nonce = start + count;
    }

    // The header depends on the job and the extranonce2 but not on the nonce, so it is rebuilt
    // only when the extranonce2 changes, not for each launch.
    if (!run.prefix_extranonce2 || run.prefix_extranonce2->second != e) {
      std::vector<std::uint8_t> bytes = shared::extranonce2_bytes(e, size);
      run.header = shared::build_header(run.job, bytes);
      run.prefix_extranonce2.emplace(std::move(bytes), e);
    }
    const backend::Launch launch{std::span<const std::uint8_t, 76>(run.header.data(), 76),
                                 std::span<const std::uint8_t, 32>(run.job.share_target), start,
                                 count, shared::ALGO_KYVHASH};
    if (auto queued = backend_->enqueue(launch); !queued) {
      // A failed enqueue also costs the launches still queued, because device_error() abandons
      // them all. The search therefore goes back to the oldest of them, or to this launch if there
      // is none.
      const std::uint64_t x = run.queue.empty() ? e : run.queue.front().extranonce2;
      const std::uint32_t s = run.queue.empty() ? start : run.queue.front().start_nonce;
      if (device_error(run, queued.error(), x, s) == Status::DeviceGone) {
        return Status::DeviceGone;
      }
      continue;
    }
    run.queue.push_back(
        InFlight{run.prefix_extranonce2->first, e, run.header, start, count, hooks_.now()});
  }
  return Status::Continue;
}

Status Worker::device_error(JobRun& run, const std::string& text, std::uint64_t x,
                            std::uint32_t s) {
  // Called for failed enqueues and failed collects alike; a successful collect sets the count back
  // to 0. The first four failures in a row pause for a second and retry, while the fifth returns
  // without that pause, since reopen() has its own.
  ++progress_.failures;
  error("[gpu] " + backend_->name() + ": scan error: " + text);
  // The backend and the queue are emptied together; a launch left in only one of them would pair
  // later results with the wrong nonce range.
  backend_->abandon();
  run.queue.clear();
  // Every nonce of the lost launches is searched again.
  progress_.extranonce2 = x;
  progress_.next_nonce = s;
  last_collect_.reset();
  if (progress_.failures < MAX_FAILURES) {
    hooks_.sleep(FAILURE_PAUSE);
    return Status::Continue;
  }
  error("[gpu] " + backend_->name() + ": " + std::to_string(progress_.failures) +
        " launches in a row failed - treating the device as gone");
  progress_.failures = 0;
  return Status::DeviceGone;
}

}  // namespace detail

void run_gpu_worker(SharedParts shared, backend::GpuDevice device, std::uint64_t gpu,
                    std::uint64_t first_extranonce2, std::uint64_t stride,
                    std::function<std::expected<void, std::string>()> cpu_can_check) {
  detail::WorkerHooks hooks;
  hooks.cpu_can_check = std::move(cpu_can_check);
  detail::Worker worker(shared, std::move(device), gpu, first_extranonce2, stride,
                        std::move(hooks));
  if (!worker.start()) {
    // A failed start still has to lower the count of live workers. When the loop below ends,
    // step() has already stopped the worker.
    worker.stop();
    return;
  }
  while (worker.step()) {
  }
}

}  // namespace gpu_worker
