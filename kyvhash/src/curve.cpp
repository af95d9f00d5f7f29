// Curve point tables on libsecp256k1, the library's context and the process-wide window.
#include "kyvhash/curve.hpp"

#include "memory.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kyv::detail {
namespace {

// The window shared by every table. The mutex is constant-initialised, so it exists before any
// other static object and outlives all of them.
std::mutex config_mutex;
std::atomic<std::uint32_t> configured_window_value{10};
bool configuration_locked = false;  // guarded by config_mutex

// Large-page alignment: the fast tables are hundreds of megabytes read at random.
constexpr std::size_t point_alignment = large_page_alignment;
constexpr std::size_t serialized_size = 65;

using Serialized = std::array<unsigned char, serialized_size>;

// libsecp256k1 reports rejected arguments through this callback before returning 0; the
// default one aborts the process. Returning lets the caller raise its own exception instead.
void ignore_illegal_argument(const char*, void*) {}

class Context {
 public:
  Context() : ctx_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
    if (ctx_ == nullptr) {
      throw std::bad_alloc();
    }
    secp256k1_context_set_illegal_callback(ctx_, ignore_illegal_argument, nullptr);
  }
  ~Context() { secp256k1_context_destroy(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  [[nodiscard]] const secp256k1_context* get() const noexcept { return ctx_; }

 private:
  secp256k1_context* ctx_;
};

std::uint64_t load_be64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

void store_be64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// Bytes 1 to 32 hold x big-endian, bytes 33 to 64 y.
Point from_serialized(const Serialized& s) {
  Point p{};
  for (std::size_t limb = 0; limb < 4; ++limb) {
    p.x.v[3 - limb] = load_be64(&s[1 + 8 * limb]);
    p.y.v[3 - limb] = load_be64(&s[33 + 8 * limb]);
  }
  return p;
}

Serialized to_serialized(const UInt<4>& x, const UInt<4>& y) {
  Serialized s{};
  s[0] = 4;
  for (std::size_t limb = 0; limb < 4; ++limb) {
    store_be64(&s[1 + 8 * limb], x.v[3 - limb]);
    store_be64(&s[33 + 8 * limb], y.v[3 - limb]);
  }
  return s;
}

// 2^256 − n: adding it modulo 2^256 subtracts n.
constexpr UInt<4> minus_order = ~constants::curve_order + UInt<4>{{1, 0, 0, 0}};

[[noreturn]] void table_failure() {
  throw std::runtime_error("KYV curve table failure");
}

// The big-endian scalar bytes of a 64-bit value times 2^shift (shift + 64 <= 256).
std::array<unsigned char, 32> scalar_bytes(std::uint64_t value, std::uint32_t shift) {
  UInt<4> k{};
  k.v[shift / 64] = value << (shift % 64);
  if (shift % 64 != 0 && shift / 64 < 3) {
    k.v[shift / 64 + 1] = value >> (64 - shift % 64);
  }
  std::array<unsigned char, 32> out{};
  for (std::size_t limb = 0; limb < 4; ++limb) {
    store_be64(&out[8 * limb], k.v[3 - limb]);
  }
  return out;
}

// A stretch of one row: entries begin … end − 1, entry j = (j + 1)·base.
struct Chunk {
  secp256k1_pubkey* row;
  const secp256k1_pubkey* base;
  std::uint32_t begin;
  std::uint32_t end;
};

// Each chunk starts from its own multiple of the base, so chunks do not depend on each other and
// can be built in any order on any thread. The points equal those of one addition after another,
// bit for bit, because a public key holds the normalised affine point.
void build_chunk(const secp256k1_context* ctx, const Chunk& c) {
  secp256k1_pubkey* row = c.row;
  row[c.begin] = *c.base;
  if (c.begin != 0) {
    const auto scalar = scalar_bytes(std::uint64_t{c.begin} + 1, 0);
    if (secp256k1_ec_pubkey_tweak_mul(ctx, &row[c.begin], scalar.data()) == 0) {
      table_failure();
    }
  }
  for (std::uint32_t j = c.begin + 1; j < c.end; ++j) {
    const secp256k1_pubkey* pair[2] = {&row[j - 1], c.base};
    if (secp256k1_ec_pubkey_combine(ctx, &row[j], pair, 2) == 0) {
      table_failure();
    }
  }
}

// Points per chunk: small enough to spread a table over any number of cores, large enough that
// the one scalar multiplication starting a chunk costs little.
constexpr std::uint32_t chunk_points = 4096;

// Below this many points a table is built on the calling thread alone.
constexpr std::size_t parallel_threshold = 4096;

// Builds the chunks on the calling thread and up to `hardware_concurrency() − 1` helpers, which
// are joined before returning. The first exception of any chunk is rethrown.
void build_chunks(const secp256k1_context* ctx, const std::vector<Chunk>& chunks,
                  std::size_t points) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers =
      points < parallel_threshold ? 0 : std::min<std::size_t>(hardware, chunks.size()) - 1;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&] {
    try {
      for (std::size_t i = next.fetch_add(1); i < chunks.size() && !failed.load();
           i = next.fetch_add(1)) {
        build_chunk(ctx, chunks[i]);
      }
    } catch (...) {
      const std::lock_guard lock(error_mutex);
      if (!error) {
        error = std::current_exception();
      }
      failed.store(true);
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads: the ones running and this one share the chunks
      }
    }
    work();
  }  // the helpers are joined here
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace

void CurveTable::AlignedFree::operator()(secp256k1_pubkey* p) const noexcept {
  ::operator delete (p, std::align_val_t{point_alignment});
}

const secp256k1_context* context() {
  static const Context instance;
  return instance.get();
}

std::uint32_t active_window() {
  static const std::uint32_t w = [] {
    const std::lock_guard lock(config_mutex);
    configuration_locked = true;
    return configured_window_value.load(std::memory_order_relaxed);
  }();
  return w;
}

std::uint32_t configured_window() noexcept {
  return configured_window_value.load(std::memory_order_relaxed);
}

void configure_window(std::uint32_t window) {
  if (window < 1 || window > 24) {
    throw std::invalid_argument("KYV curve window out of range");
  }
  const std::lock_guard lock(config_mutex);
  if (configuration_locked && window != configured_window_value.load(std::memory_order_relaxed)) {
    throw std::logic_error("KYV mode cannot change after initialization");
  }
  configured_window_value.store(window, std::memory_order_relaxed);
}

CurveTable::CurveTable(const UInt<4>& x, const UInt<4>& y)
    : window_(active_window()),
      digits_((window_ + 255) / window_),
      entries_((std::uint32_t{1} << window_) - 1),
      last_entries_((std::uint32_t{1} << (256 - window_ * (digits_ - 1))) - 1) {
  const std::size_t total = size();
  points_.reset(static_cast<secp256k1_pubkey*>(
      ::operator new (total * sizeof(secp256k1_pubkey), std::align_val_t{point_alignment})));
  advise_large_pages(points_.get(), total * sizeof(secp256k1_pubkey));

  const secp256k1_context* ctx = context();
  const Serialized encoded = to_serialized(x, y);
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(ctx, &point, encoded.data(), encoded.size()) == 0) {
    throw std::runtime_error("Invalid KYV curve constant");
  }

  // Row i's base 2^(w·i)·P, each computed from P directly so the rows are independent.
  std::vector<secp256k1_pubkey> bases(digits_, point);
  for (std::uint32_t i = 1; i < digits_; ++i) {
    const auto scalar = scalar_bytes(1, window_ * i);
    if (secp256k1_ec_pubkey_tweak_mul(ctx, &bases[i], scalar.data()) == 0) {
      table_failure();
    }
  }

  std::vector<Chunk> chunks;
  for (std::uint32_t i = 0; i < digits_; ++i) {
    const std::uint32_t count = i + 1 == digits_ ? last_entries_ : entries_;
    secp256k1_pubkey* row = points_.get() + std::size_t{i} * entries_;
    for (std::uint32_t begin = 0; begin < count; begin += chunk_points) {
      chunks.push_back({row, &bases[i], begin, std::min(count, begin + chunk_points)});
    }
  }
  build_chunks(ctx, chunks, total);
}

Point CurveTable::operator()(const UInt<4>& scalar) const {
  UInt<4> k = scalar;
  if (k >= constants::curve_order) {
    k = k + minus_order;
  }
  if ((k.v[0] | k.v[1] | k.v[2] | k.v[3]) == 0) {
    return constants::INVALID_POINT;
  }

  const secp256k1_pubkey* selected[256];
  std::size_t count = 0;
  for (std::uint32_t j = 0; j < digits_; ++j) {
    const std::uint32_t pos = j * window_;
    const std::uint32_t limb = pos / 64;
    const std::uint32_t shift = pos % 64;
    std::uint64_t bits = k.v[limb] >> shift;
    if (shift != 0 && limb < 3) {
      bits |= k.v[limb + 1] << (64 - shift);
    }
    const auto digit = static_cast<std::uint32_t>(bits) & entries_;
    if (digit != 0) {
      selected[count++] = &points_[std::size_t{j} * entries_ + digit - 1];
    }
  }
  // The sum reads the points one after another between long additions, so each cache miss of a
  // large table would stall it in turn; fetching them all first overlaps the misses.
  for (std::size_t i = 0; i < count; ++i) {
    __builtin_prefetch(selected[i]);
  }

  const secp256k1_context* ctx = context();
  secp256k1_pubkey sum;
  if (secp256k1_ec_pubkey_combine(ctx, &sum, selected, count) == 0) {
    throw std::runtime_error("KYV point combination failed");
  }
  return to_point(sum);
}

Point to_point(const secp256k1_pubkey& key) {
  Serialized s;
  std::size_t length = s.size();
  if (secp256k1_ec_pubkey_serialize(context(), s.data(), &length, &key,
                                    SECP256K1_EC_UNCOMPRESSED) == 0 ||
      length != s.size()) {
    throw std::runtime_error("KYV point serialization failed");
  }
  return from_serialized(s);
}

const CurveTable& generator_table() {
  static const CurveTable table(constants::G_x, constants::G_y);
  return table;
}

}  // namespace kyv::detail
