// Speed report of KYVHash for both table modes: table build time and resident memory, the
// single-thread rate over 80-byte headers, the rate with one thread per core and its scaling,
// and where the time of KYVMix512 goes, stage by stage.
//
// The table window is fixed once per process, so without --mode the program runs itself once
// per mode as a child process and prints both reports.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "curve.hpp"
#include "kyvhash/hash.hpp"
#include "mix.hpp"
#include "mix512_stages.hpp"
#include "processors.hpp"
#include "tables.hpp"
#include "uint.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kyv::detail::UInt;
namespace stages = kyv::detail::mix512_stages;

struct Options {
  std::string mode;  // empty: run both modes as child processes
  double seconds = 3.0;
  unsigned threads = 0;     // 0: one per processor it may run on
  std::uint32_t check = 0;  // headers compared single against batched before the report
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident set size of this process in MiB (current and peak), from /proc.
std::pair<double, double> resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0;
  double peak = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      rss = std::stod(line.substr(6)) / 1024.0;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      peak = std::stod(line.substr(6)) / 1024.0;
    }
  }
  return {rss, peak};
}

// The test-vector header (version 0x20000800, prev hash 00..3f, time, bits, nonce 42) with
// the nonce replaced.
std::array<std::uint8_t, 80> header(std::uint32_t nonce) {
  std::array<std::uint8_t, 80> h{};
  const std::uint8_t version[4] = {0x00, 0x08, 0x00, 0x20};
  const std::uint8_t tail[8] = {0x00, 0xd2, 0x49, 0x6b, 0xff, 0xff, 0x7f, 0x20};
  std::copy(std::begin(version), std::end(version), h.begin());
  for (unsigned i = 0; i < 64; ++i) {
    h[4 + i] = static_cast<std::uint8_t>(i);
  }
  std::copy(std::begin(tail), std::end(tail), h.begin() + 68);
  for (unsigned i = 0; i < 4; ++i) {
    h[76 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  }
  return h;
}

// Keeps results alive so the optimiser cannot drop the work.
std::atomic<std::uint64_t> sink{0};

void consume(std::uint64_t x) {
  sink.fetch_xor(x, std::memory_order_relaxed);
}

// CPU time of the calling thread in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct OneThread {
  double rate;          // hashes per second of wall time
  double rate_per_cpu;  // hashes per second of this thread's CPU time
};

// Hashes headers for about `seconds`. On a shared machine the CPU-time figure leaves out the
// time other programs held the core.
// With `batched`, four headers at a time through kyv::kyvhash_many, as a mining pass hashes.
constexpr std::size_t batch = kyv::detail::mix_batch;

// Hashes the headers of nonces first, first + step, ... (one, or a batch of them); returns the
// number hashed and a word of the results.
std::pair<std::uint64_t, std::uint64_t> hash_some(bool batched, std::uint32_t first,
                                                  std::uint32_t step) {
  if (!batched) {
    const auto h = header(first);
    return {1, kyv::kyvhash(h.data(), h.size())[0]};
  }
  std::array<std::array<std::uint8_t, 80>, batch> h;
  for (std::size_t i = 0; i < batch; ++i) {
    h[i] = header(first + static_cast<std::uint32_t>(i) * step);
  }
  std::array<kyv::Digest, batch> out;
  kyv::kyvhash_many(h.front().data(), 80, out);
  return {batch, out[0][0] ^ out[batch - 1][0]};
}

OneThread single_thread_rate(double seconds, bool batched) {
  std::uint64_t n = 0;
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  double elapsed = 0;
  do {
    const auto [count, word] = hash_some(batched, static_cast<std::uint32_t>(n), 1);
    consume(word);
    n += count;
    elapsed = seconds_since(start);
  } while (elapsed < seconds);
  const double cpu = thread_cpu_seconds() - cpu_start;
  return {static_cast<double>(n) / elapsed, cpu > 0 ? static_cast<double>(n) / cpu : 0};
}

struct alignas(64) WorkerResult {
  std::uint64_t hashes = 0;
  double elapsed = 0;
  double cpu = 0;  // seconds this thread ran on a core
};

struct AllThreads {
  double rate;          // hashes per second of wall time, all threads together
  double rate_per_cpu;  // hashes per second of CPU time, per thread on average
};

// `threads` hashing threads, started together and stopped after `seconds`. The threads are not
// joined: each reports its count and time and ends on its own; what they share is kept alive by
// each of them.
AllThreads all_threads_rate(unsigned threads, double seconds, bool batched) {
  struct Run {
    explicit Run(unsigned threads) : results(threads) {}
    std::vector<WorkerResult> results;
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> done{0};
  };
  const auto run = std::make_shared<Run>(threads);
  for (unsigned t = 0; t < threads; ++t) {
    std::thread([run, t, threads, batched] {
      run->go.wait(false);
      const auto start = Clock::now();
      const double cpu_start = thread_cpu_seconds();
      std::uint64_t n = 0;
      std::uint64_t acc = 0;
      auto last = start;
      while (!run->stop.load(std::memory_order_relaxed)) {
        const auto [count, word] =
            hash_some(batched, static_cast<std::uint32_t>(n * threads + t), threads);
        acc ^= word;
        n += count;
        last = Clock::now();
      }
      consume(acc);
      run->results[t].hashes = n;
      run->results[t].elapsed = std::chrono::duration<double>(last - start).count();
      run->results[t].cpu = thread_cpu_seconds() - cpu_start;
      run->done.fetch_add(1);
      run->done.notify_one();
    }).detach();
  }
  run->go.store(true);
  run->go.notify_all();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  run->stop.store(true);
  for (unsigned d = run->done.load(); d < threads; d = run->done.load()) {
    run->done.wait(d);
  }
  AllThreads out{0, 0};
  double hashes = 0;
  double cpu = 0;
  for (const auto& r : run->results) {
    if (r.elapsed > 0) {
      out.rate += static_cast<double>(r.hashes) / r.elapsed;
    }
    hashes += static_cast<double>(r.hashes);
    cpu += r.cpu;
  }
  out.rate_per_cpu = cpu > 0 ? hashes / cpu : 0;
  return out;
}

// Microseconds of CPU time a call for each of `works`: they are timed in turn, in five rounds of
// about `seconds` / 5 each, and each keeps its best round, so that other load on the machine
// distorts the figures as little as possible and all of them alike (CPU time leaves out the
// time other programs held the core). A work gets the call number, to vary its operands.
std::vector<double> microseconds_per_call(
    const std::vector<std::function<void(std::uint64_t)>>& works, double seconds) {
  std::vector<double> best(works.size(), 0.0);
  std::uint64_t n = 0;
  for (const auto& work : works) {
    work(n++);  // warm caches
  }
  for (int round = 0; round < 5; ++round) {
    for (std::size_t w = 0; w < works.size(); ++w) {
      std::uint64_t calls = 0;
      const double start = thread_cpu_seconds();
      double elapsed = 0;
      do {
        works[w](n++);
        ++calls;
        elapsed = thread_cpu_seconds() - start;
      } while (elapsed < seconds / 5);
      const double mean = elapsed * 1e6 / static_cast<double>(calls);
      best[w] = round == 0 ? mean : std::min(best[w], mean);
    }
  }
  return best;
}

// A cheap generator of fresh operands inside the timed loops (xorshift64*), so that table
// lookups see new scalars every call as they do in real hashing.
struct Operands {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545f4914f6cdd1dull;
  }
  UInt<4> word() { return UInt<4>{{next(), next(), next(), next()}}; }
};

void print_stage_split(double seconds) {
  const double slice = std::max(0.25, seconds / 4);
  Operands rng{2026};
  std::array<std::uint8_t, 64> input;
  for (auto& b : input) {
    b = static_cast<std::uint8_t>(rng.next());
  }
  const stages::Expansion m = stages::expand(input.data());
  const stages::Stage1Words c = stages::stage1(stages::start_words(m), m, 0);
  const stages::Stage2Words f = stages::stage2(c, m);
  const stages::Stage3Words h = stages::stage3(f, m);
  const kyv::detail::Tables& t = kyv::detail::tables();
  using kyv::detail::Path;
  constexpr Path fast_path = Path::bmi2_adx;
  // The parts take the library's path (KYV_PRODUCT_PATH narrows it): eight power chains at once
  // take the vector lanes on avx512_ifma (the 256-bit fixed powers on avx2 too).
  const Path used = kyv::detail::best_path();
  const bool has_fast_path = kyv::detail::scalar_path(used) == fast_path;
  const bool has_vector_path = used == Path::avx512_ifma;
  const bool has_avx2_path = used == Path::avx2;

  // Each timed call changes its input a little, so the curve tables are read as in hashing.
  auto varied = [](std::array<std::uint8_t, 64> in, std::uint64_t n) {
    for (unsigned i = 0; i < 8; ++i) {
      in[i] ^= static_cast<std::uint8_t>(n >> (8 * i));
    }
    return in;
  };
  // Four different inputs for the batched calls, and the stage words of four inputs.
  auto batch_inputs = [&](std::uint64_t n) {
    std::array<std::array<std::uint8_t, 64>, batch> in;
    for (std::size_t i = 0; i < batch; ++i) {
      in[i] = varied(input, batch * n + i);
    }
    return in;
  };
  auto pointers = [](const std::array<std::array<std::uint8_t, 64>, batch>& in) {
    std::array<const std::uint8_t*, batch> p;
    for (std::size_t i = 0; i < batch; ++i) {
      p[i] = in[i].data();
    }
    return p;
  };
  const auto inputs = batch_inputs(0);
  std::array<stages::Expansion, batch> mb;
  std::array<stages::Stage1Words, batch> cb;
  for (std::size_t i = 0; i < batch; ++i) {
    mb[i] = stages::expand(inputs[i].data());
    cb[i] = stages::stage1(stages::start_words(mb[i]), mb[i], 0);
  }
  const auto fb = stages::stage2_batch(cb, mb);
  const auto hb = stages::stage3_batch(fb, mb);
  // Whole calls, each stage, and the parts of stages 3 and 4 alone with as many calls as one
  // hash makes.
  const std::vector<double> us = microseconds_per_call(
      {[&](std::uint64_t n) { consume(kyv::detail::mix512(varied(input, n).data(), 0)[0]); },
       [&](std::uint64_t n) {
         const auto h80 = header(static_cast<std::uint32_t>(n));
         consume(kyv::kyvhash(h80.data(), h80.size())[0]);
       },
       [&](std::uint64_t n) {
         const auto e = stages::expand(varied(input, n).data());
         consume(stages::stage1(stages::start_words(e), e, 0)[0].v[0]);
       },
       [&](std::uint64_t n) {
         stages::Stage1Words cn = c;
         cn[0].v[0] ^= n;
         consume(stages::stage2(cn, m)[0].v[0]);
       },
       [&](std::uint64_t n) {
         stages::Stage2Words fn = f;
         fn[0].v[0] ^= n;
         consume(stages::stage3(fn, m)[0].v[0]);
       },
       [&](std::uint64_t n) {
         stages::Stage3Words hn = h;
         hn[0].v[0] ^= n;
         consume(stages::stage4(hn, 0)[0]);
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 32; ++i) {
           const auto [a, b] =
               has_fast_path ? kyv::detail::exp256.pair<fast_path>(rng.word(), rng.word())
                             : kyv::detail::exp256.pair<Path::baseline>(rng.word(), rng.word());
           consume(a.v[0] ^ b.v[0]);  // both halves, or one chain is optimised away
         }
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 16; ++i) {
           const std::array<kyv::detail::UInt<4>, 4> k{rng.word(), rng.word(), rng.word(),
                                                       rng.word()};
           const auto p = has_fast_path ? kyv::detail::multiply4<fast_path>(t.curves, k)
                                        : kyv::detail::multiply4<Path::baseline>(t.curves, k);
           consume(p[0].x.v[0] ^ p[1].x.v[0] ^ p[2].x.v[0] ^ p[3].x.v[0]);
         }
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 64; ++i) {
           const auto [a, b] = has_fast_path
                                   ? t.pow256.pair<fast_path>(rng.word(), rng.word())
                                   : t.pow256.pair<Path::baseline>(rng.word(), rng.word());
           consume(a.v[0] ^ b.v[0]);
         }
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 64; ++i) {
           consume(kyv::detail::inverse256(rng.word()).v[0]);
         }
       },
       [&](std::uint64_t n) {
         consume(kyv::detail::mix512(varied(input, n).data(), 0, Path::baseline)[0]);
       },
       // The same parts with four hashes together; figures below are per hash.
       [&](std::uint64_t n) {
         const auto in = batch_inputs(n);
         consume(kyv::detail::mix512_batch(pointers(in), 0)[0][0]);
       },
       [&](std::uint64_t n) {
         std::array<std::array<std::uint8_t, 80>, batch> h80;
         for (std::size_t i = 0; i < batch; ++i) {
           h80[i] = header(static_cast<std::uint32_t>(batch * n + i));
         }
         std::array<kyv::Digest, batch> out;
         kyv::kyvhash_many(h80.front().data(), 80, out);
         consume(out[0][0] ^ out[3][0]);
       },
       [&](std::uint64_t n) {
         const auto in = batch_inputs(n);
         std::array<stages::Expansion, batch> e;
         std::array<stages::Stage1Words, batch> c0;
         for (std::size_t i = 0; i < batch; ++i) {
           e[i] = stages::expand(in[i].data());
           c0[i] = stages::start_words(e[i]);
         }
         consume(stages::stage1_batch(c0, e, 0)[0][0].v[0]);
       },
       [&](std::uint64_t n) {
         auto cn = cb;
         cn[0][0].v[0] ^= n;
         consume(stages::stage2_batch(cn, mb)[0][0].v[0]);
       },
       [&](std::uint64_t n) {
         auto fn = fb;
         fn[0][0].v[0] ^= n;
         consume(stages::stage3_batch(fn, mb)[0][0].v[0]);
       },
       [&](std::uint64_t n) {
         auto hn = hb;
         hn[0][0].v[0] ^= n;
         consume(stages::stage4_batch(hn, 0)[0][0]);
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 32; ++i) {
           std::array<UInt<4>, 2 * batch> x;
           for (auto& w : x) {
             w = rng.word();
           }
           const auto r = has_vector_path ? kyv::detail::exp256.many<Path::avx512_ifma>(x)
                          : has_avx2_path ? kyv::detail::exp256.many<Path::avx2>(x)
                          : has_fast_path ? kyv::detail::exp256.many<fast_path>(x)
                                          : kyv::detail::exp256.many<Path::baseline>(x);
           std::uint64_t acc = 0;
           for (const auto& w : r) {
             acc ^= w.v[0];
           }
           consume(acc);
         }
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 16; ++i) {
           std::array<std::array<UInt<4>, 4>, batch> k;
           for (auto& set : k) {
             set = {rng.word(), rng.word(), rng.word(), rng.word()};
           }
           const auto p = has_fast_path
                              ? kyv::detail::multiply4_many<fast_path, batch>(t.curves, k)
                              : kyv::detail::multiply4_many<Path::baseline, batch>(t.curves, k);
           consume(p[0][0].x.v[0] ^ p[3][3].x.v[0]);
         }
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 64; ++i) {
           std::array<UInt<4>, 2 * batch> x;
           for (auto& w : x) {
             w = rng.word();
           }
           const auto r = has_vector_path ? t.pow256.many<Path::avx512_ifma>(x)
                          : has_fast_path ? t.pow256.many<fast_path>(x)
                                          : t.pow256.many<Path::baseline>(x);
           std::uint64_t acc = 0;
           for (const auto& w : r) {
             acc ^= w.v[0];
           }
           consume(acc);
         }
       },
       [&](std::uint64_t) {
         for (unsigned i = 0; i < 64; ++i) {
           const std::array<UInt<4>, batch> x{rng.word(), rng.word(), rng.word(), rng.word()};
           const auto r = has_fast_path ? kyv::detail::inverse256_many<fast_path>(x)
                                        : kyv::detail::inverse256_many<Path::baseline>(x);
           consume(r[0].v[0] ^ r[3].v[0]);
         }
       }},
      slice);
  std::array<double, 10> per_hash;
  for (std::size_t i = 0; i < per_hash.size(); ++i) {
    per_hash[i] = us[11 + i] / static_cast<double>(batch);
  }
  const double total = us[0];
  const double whole_hash = us[1];
  const double s1 = us[2];
  const double s2 = us[3];
  const double s3 = us[4];
  const double s4 = us[5];
  const double s3_powers = us[6];
  const double curves = us[7];
  const double s4_powers = us[8];
  const double inversions = us[9];
  const double baseline_total = us[10];

  const double b_total = per_hash[0];
  auto line = [total, b_total](const char* name, double part, double batched) {
    std::printf("    %-36s %8.1f us  %5.1f %%   %8.1f us  %5.1f %%\n", name, part,
                100.0 * part / total, batched, 100.0 * batched / b_total);
  };
  std::printf(
      "  KYVMix512 by stage (one thread; %.1f us a call in all, products on the %s path%s; "
      "%.1f us on the baseline path; four together %.1f us a hash, %.3f of single):\n",
      total, has_fast_path ? "BMI2/ADX" : "baseline",
      has_vector_path ? ", eight power chains in AVX-512 IFMA lanes" : "", baseline_total, b_total,
      b_total / total);
  std::printf("    %-36s %8s     %7s   %8s     %7s\n", "", "single", "", "batched", "");
  line("stage 1 (with the expansion)", s1, per_hash[2]);
  line("stage 2", s2, per_hash[3]);
  line("stage 3 powers (64 exp256)", s3_powers, per_hash[6]);
  line("stage 3 curve multiplications (64)", curves, per_hash[7]);
  line("stage 3 other", s3 - s3_powers - curves, per_hash[4] - per_hash[6] - per_hash[7]);
  line("stage 4 powers (128 table powers)", s4_powers, per_hash[8]);
  line("stage 4 inversions (64)", inversions, per_hash[9]);
  line("stage 4 other", s4 - s4_powers - inversions, per_hash[5] - per_hash[8] - per_hash[9]);
  std::printf("    %-36s %8.1f us           %8.1f us  (KYVHash %.1f us a hash, %.1f batched)\n",
              "standard hashes and the rest", whole_hash - total, per_hash[1] - b_total, whole_hash,
              per_hash[1]);
}

// Hashes the headers of nonces 0 .. count - 1 one by one and four at a time (and the rest of a
// last group of fewer, as the flat interface takes them); true when every digest agrees.
bool single_equals_batched(std::uint32_t count) {
  std::vector<std::array<std::uint8_t, 80>> headers(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    headers[n] = header(n);
  }
  std::vector<kyv::Digest> batched(count);
  for (std::uint32_t n = 0; n < count; n += batch) {
    const std::size_t k = std::min<std::size_t>(batch, count - n);
    kyv::kyvhash_many(headers[n].data(), 80, std::span(batched.data() + n, k));
  }
  std::uint32_t differ = 0;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (kyv::kyvhash(headers[n].data(), 80) != batched[n]) {
      if (differ++ == 0) {
        std::printf("  nonce %u: single and batched digests differ\n", n);
      }
    }
  }
  std::printf("  %u headers, single against four a call: %s\n", count,
              differ == 0 ? "all equal" : (std::to_string(differ) + " differ").c_str());
  std::fflush(stdout);
  return differ == 0;
}

int run_mode(const Options& opt) {
  const bool fast = opt.mode == "fast";
  kyv::configure(fast ? kyv::Mode::Fast : kyv::Mode::Compact);
  const kyv::BuildInfo info = kyv::build_info();
  const std::string_view path = kyv::detail::path_name(kyv::detail::best_path());
  std::printf("mode %s (window %u), product path %.*s\n", fast ? "fast" : "compact", info.window,
              static_cast<int>(path.size()), path.data());
  std::fflush(stdout);

  const auto [rss_before, peak_before] = resident_mib();
  const auto start = Clock::now();
  kyv::initialize();
  const double build = seconds_since(start);
  const auto [rss_after, peak_after] = resident_mib();
  std::printf(
      "  table build %.2f s; resident memory %.1f MiB (%.1f MiB before the build, peak "
      "%.1f MiB; tables %.1f MiB)\n",
      build, rss_after, rss_before, std::max(peak_before, peak_after),
      static_cast<double>(info.table_bytes) / (1024.0 * 1024.0));
  std::fflush(stdout);
  if (opt.check != 0 && !single_equals_batched(opt.check)) {
    return 1;
  }

  const OneThread single = single_thread_rate(opt.seconds, false);
  const double one = single.rate;
  const double limit_ms = fast ? 1.2 : 1.5;
  std::printf(
      "  one thread: %.1f H/s, %.3f ms a hash (target at most %.1f ms: %s); %.3f ms of CPU "
      "time a hash\n",
      one, 1e3 / one, limit_ms, 1e3 / one <= limit_ms ? "met" : "missed",
      single.rate_per_cpu > 0 ? 1e3 / single.rate_per_cpu : 0.0);
  std::fflush(stdout);

  const unsigned threads = opt.threads != 0 ? opt.threads : kyv::detail::usable_processors();
  const AllThreads all = all_threads_rate(threads, opt.seconds, false);
  const double scaling = all.rate / (threads * one);
  std::printf("  %u threads: %.1f H/s, scaling %.3f of %u x one thread (target at least 0.9: %s)\n",
              threads, all.rate, scaling, threads, scaling >= 0.9 ? "met" : "missed");
  // Time the threads spent waiting for a core (other load on the machine) lowers the scaling
  // but not this figure; a contended cache or memory lowers both.
  std::printf("  %u threads per CPU second: %.1f H/s a thread, %.3f of one thread\n", threads,
              all.rate_per_cpu, all.rate_per_cpu / one);
  std::fflush(stdout);

  // The same with four headers a call, as the miner's passes hash them.
  const OneThread one_batched = single_thread_rate(opt.seconds, true);
  std::printf(
      "  one thread, four headers a call: %.1f H/s, %.3f ms a hash (%.3f of single); %.3f ms "
      "of CPU time a hash\n",
      one_batched.rate, 1e3 / one_batched.rate, one / one_batched.rate,
      one_batched.rate_per_cpu > 0 ? 1e3 / one_batched.rate_per_cpu : 0.0);
  const AllThreads all_batched = all_threads_rate(threads, opt.seconds, true);
  std::printf(
      "  %u threads, four headers a call: %.1f H/s, scaling %.3f; per CPU second %.1f H/s a "
      "thread, %.3f of one thread\n",
      threads, all_batched.rate, all_batched.rate / (threads * one_batched.rate),
      all_batched.rate_per_cpu, all_batched.rate_per_cpu / one_batched.rate);
  std::fflush(stdout);

  print_stage_split(opt.seconds);
  return 0;
}

// Runs this program once per mode, one after the other, each in its own process.
int run_children(const Options& opt, const char* self) {
  int status_all = 0;
  for (const char* mode : {"compact", "fast"}) {
    const std::string seconds = std::to_string(opt.seconds);
    const std::string threads = std::to_string(opt.threads);
    const std::string check = std::to_string(opt.check);
    std::vector<std::string> args = {self,        "--mode", mode,      "--seconds", seconds,
                                     "--threads", threads,  "--check", check};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
      std::fprintf(stderr, "kyvhash_speed: cannot start the %s run: %s\n", mode,
                   std::strerror(err));
      return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        std::fprintf(stderr, "kyvhash_speed: waiting for the %s run: %s\n", mode,
                     std::strerror(errno));
        return 1;
      }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "kyvhash_speed: the %s run failed\n", mode);
      status_all = 1;
    }
  }
  return status_all;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options opt;
  CLI::App app{"KYVHash speed report for the compact and fast table modes"};
  app.add_option("--mode", opt.mode, "Measure one mode in this process")
      ->check(CLI::IsMember({"compact", "fast"}));
  app.add_option("--seconds", opt.seconds, "Measuring time of each rate")
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--threads", opt.threads, "Threads of the all-cores rate (0: one per core)")
      ->check(CLI::Range(0u, 4096u));
  app.add_option("--check", opt.check,
                 "First compare this many headers hashed singly and four at a time")
      ->check(CLI::Range(0u, 1000000u));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  int code = 0;
  try {
    code = opt.mode.empty() ? run_children(opt, argv[0]) : run_mode(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kyvhash_speed: %s\n", e.what());
    code = 1;
  }
  // Detached hashing threads may still be finishing: end without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
