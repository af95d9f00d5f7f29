// Curve point tables on libsecp256k1, the library's context and the process-wide window.
#include "curve.hpp"

#include "bytes.hpp"
#include "memory.hpp"
#include "processors.hpp"
#include "secp_field.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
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

// Builds the chunks on the calling thread and up to `usable_processors() − 1` helpers, which
// are joined before returning. The first exception of any chunk is rethrown.
void build_chunks(const secp256k1_context* ctx, const std::vector<Chunk>& chunks,
                  std::size_t points) {
  const unsigned hardware = usable_processors();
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

// The key's bytes read as the coordinates' limbs; meaningful only where `raw_points_` holds.
Point raw_point(const secp256k1_pubkey& key) {
  static_assert(sizeof(key.data) == 64);
  Point p;
  std::memcpy(p.x.v.data(), key.data, 32);
  std::memcpy(p.y.v.data(), key.data + 32, 32);
  return {secp::canonical(p.x), secp::canonical(p.y)};
}

// The table points a product adds: one per nonzero digit of k mod n, in digit order. An empty
// list stands for k ≡ 0 (mod n).
struct Selection {
  std::array<std::size_t, 256> index;
  std::uint32_t count = 0;
};

// Written in place: a returned selection would be copied into the caller's array (2 KiB).
void select_points(const CurveTable& t, const UInt<4>& scalar, Selection& s) {
  UInt<4> k = scalar;
  if (k >= constants::curve_order) {
    k = k + minus_order;
  }
  s.count = 0;
  const std::uint32_t window = t.window();
  const std::uint32_t entries = t.entries();
  for (std::uint32_t j = 0; j < t.digits(); ++j) {
    const std::uint32_t pos = j * window;
    const std::uint32_t limb = pos / 64;
    const std::uint32_t shift = pos % 64;
    std::uint64_t bits = k.v[limb] >> shift;
    if (shift != 0 && limb < 3) {
      bits |= k.v[limb + 1] << (64 - shift);
    }
    const auto digit = static_cast<std::uint32_t>(bits) & entries;
    if (digit != 0) {
      s.index[s.count++] = std::size_t{j} * entries + digit - 1;
    }
  }
}

// N products side by side: the sums are independent, so interleaving their additions keeps the
// multiplier busy, and Montgomery's trick turns the N inversions back to affine coordinates into
// one inversion and 3(N − 1) products. A zero scalar keeps Z = 1 and takes part unchanged.
template <Path P, std::size_t N>
void multiply_tables(const std::array<const CurveTable*, N>& tables,
                     const std::array<UInt<4>, N>& k, std::array<Point, N>& out) {
  std::array<Selection, N> sel;
  std::uint32_t most = 0;
  for (std::size_t c = 0; c < N; ++c) {
    select_points(*tables[c], k[c], sel[c]);
    most = std::max(most, sel[c].count);
  }
  // The sums read the points one after another between long additions, so each cache miss of a
  // large table would stall them in turn; fetching them all first overlaps the misses.
  for (std::size_t c = 0; c < N; ++c) {
    for (std::uint32_t i = 0; i < sel[c].count; ++i) {
      __builtin_prefetch(&tables[c]->point(sel[c].index[i]));
    }
  }

  // The first two points of a sum are both affine; the rest are added to a Jacobian sum.
  std::array<secp::Jacobian, N> sum;
  for (std::size_t c = 0; c < N; ++c) {
    if (sel[c].count >= 2) {
      const Point a = tables[c]->affine_point(sel[c].index[0]);
      const Point b = tables[c]->affine_point(sel[c].index[1]);
      sum[c] = secp::sum_affine<P>(a.x, a.y, b.x, b.y);
    } else if (sel[c].count == 1) {
      const Point a = tables[c]->affine_point(sel[c].index[0]);
      secp::add_affine<P>(sum[c], a.x, a.y);
    }
  }
  for (std::uint32_t i = 2; i < most; ++i) {
    // Lanes in groups of four; a group whose four sums all go on is added side by side.
    for (std::size_t g = 0; g + 4 <= N; g += 4) {
      if (i < sel[g].count && i < sel[g + 1].count && i < sel[g + 2].count &&
          i < sel[g + 3].count) {
        std::array<secp::Fe, 4> x, y;
        for (std::size_t c = 0; c < 4; ++c) {
          const Point p = tables[g + c]->affine_point(sel[g + c].index[i]);
          x[c] = p.x;
          y[c] = p.y;
        }
        secp::add_affine4<P>(std::span<secp::Jacobian, 4>(sum.data() + g, 4), x, y);
        continue;
      }
      for (std::size_t c = g; c < g + 4; ++c) {
        if (i < sel[c].count) {
          const Point p = tables[c]->affine_point(sel[c].index[i]);
          secp::add_affine<P>(sum[c], p.x, p.y);
        }
      }
    }
    for (std::size_t c = N - N % 4; c < N; ++c) {
      if (i < sel[c].count) {
        const Point p = tables[c]->affine_point(sel[c].index[i]);
        secp::add_affine<P>(sum[c], p.x, p.y);
      }
    }
  }
  for (std::size_t c = 0; c < N; ++c) {
    if (sel[c].count != 0 && sum[c].infinity) {
      throw std::runtime_error("KYV point combination failed");
    }
  }

  // prefix[c] = Z_0 ··· Z_c; walking back from the inverse of the whole product gives each
  // 1/Z_c from the prefix before it.
  std::array<secp::Fe, N> prefix;
  prefix[0] = sum[0].z;
  for (std::size_t c = 1; c < N; ++c) {
    prefix[c] = secp::mul<P>(prefix[c - 1], sum[c].z);
  }
  secp::Fe inv = secp::inverse(prefix[N - 1]);
  for (std::size_t c = N; c-- > 0;) {
    secp::Fe zinv = inv;
    if (c > 0) {
      zinv = secp::mul<P>(inv, prefix[c - 1]);
      inv = secp::mul<P>(inv, sum[c].z);
    }
    if (sel[c].count == 0) {
      out[c] = constants::INVALID_POINT;
      continue;
    }
    const secp::Fe zinv2 = secp::sqr<P>(zinv);
    out[c] = {secp::mul<P>(sum[c].x, zinv2), secp::mul<P>(sum[c].y, secp::mul<P>(zinv2, zinv))};
  }
}

// The longest sums `multiply_tables_affine` takes, so that a level of N ≤ 16 sums fits one
// batch of affine additions.
constexpr std::uint32_t affine_digits_max = 32;

// N products as pairwise sums in affine coordinates: each level adds neighbouring points of
// every sum, all the level's additions sharing one inversion; an odd point left over goes on
// to the next level as it is. A level of many sums costs far less than the same additions in
// Jacobian coordinates, at the price of one inversion a level. The sum is the same point
// however it is grouped, so the products equal `multiply_tables`'s.
template <Path P, std::size_t N>
void multiply_tables_affine(const std::array<const CurveTable*, N>& tables,
                            const std::array<UInt<4>, N>& k, std::array<Point, N>& out) {
  static_assert(N * (affine_digits_max / 2) <= secp::affine_batch_max);
  std::array<Selection, N> sel;
  for (std::size_t c = 0; c < N; ++c) {
    assert(tables[c]->digits() <= affine_digits_max);
    select_points(*tables[c], k[c], sel[c]);
  }
  for (std::size_t c = 0; c < N; ++c) {
    for (std::uint32_t i = 0; i < sel[c].count; ++i) {
      __builtin_prefetch(&tables[c]->point(sel[c].index[i]));
    }
  }

  // The first level reads its points from the tables; the sums then live in `sum`, sum c's
  // points at sum[c][0 … count[c]).
  std::array<std::array<secp::Affine, affine_digits_max / 2>, N> sum;
  std::array<std::uint32_t, N> count;
  std::array<secp::Affine, secp::affine_batch_max> p, q;
  std::size_t n = 0;
  for (std::size_t c = 0; c < N; ++c) {
    const Selection& s = sel[c];
    for (std::uint32_t i = 0; i < s.count; ++i) {
      const Point a = tables[c]->affine_point(s.index[i]);
      secp::Affine& to = i % 2 == 0 && i + 1 < s.count ? p[n] : q[n];
      to = {a.x, a.y, true};
      if (i % 2 == 0 && i + 1 == s.count) {
        sum[c][i / 2] = to;  // the odd point out
      }
      n += i % 2;
    }
  }
  // Scatters the level's results back: sum c's pair j becomes its point j, and an odd point
  // out moves up behind them (the first level put it there already).
  auto scatter = [&](bool first) {
    std::size_t at = 0;
    for (std::size_t c = 0; c < N; ++c) {
      const std::uint32_t pairs = count[c] / 2;
      if (!first && count[c] % 2 != 0) {
        sum[c][pairs] = sum[c][count[c] - 1];
      }
      for (std::uint32_t j = 0; j < pairs; ++j) {
        sum[c][j] = p[at++];
      }
      count[c] = (count[c] + 1) / 2;
    }
  };
  for (std::size_t c = 0; c < N; ++c) {
    count[c] = sel[c].count;
  }
  for (bool first = true; n != 0; first = false) {
    secp::add_affine_batch<P>(std::span(p.data(), n), std::span<const secp::Affine>(q.data(), n));
    scatter(first);
    n = 0;
    for (std::size_t c = 0; c < N; ++c) {
      for (std::uint32_t j = 0; j + 1 < count[c]; j += 2) {
        p[n] = sum[c][j];
        q[n] = sum[c][j + 1];
        ++n;
      }
    }
  }
  for (std::size_t c = 0; c < N; ++c) {
    if (sel[c].count == 0) {
      out[c] = constants::INVALID_POINT;
      continue;
    }
    if (!sum[c][0].finite) {
      throw std::runtime_error("KYV point combination failed");
    }
    out[c] = {sum[c][0].x, sum[c][0].y};
  }
}

}  // namespace

void CurveTable::AlignedFree::operator()(secp256k1_pubkey* p) const noexcept {
  ::operator delete(p, std::align_val_t{point_alignment});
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
      ::operator new(total * sizeof(secp256k1_pubkey), std::align_val_t{point_alignment})));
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

  // libsecp256k1 keeps a key's coordinates in an internal form. Where that form is the two
  // coordinates as little-endian limbs, sums read the keys in place; the check against the
  // serialisation at both ends of the table decides it once.
  raw_points_ = raw_point(points_[0]) == to_point(points_[0]) &&
                raw_point(points_[total - 1]) == to_point(points_[total - 1]);
}

Point CurveTable::affine_point(std::size_t index) const {
  return raw_points_ ? raw_point(points_[index]) : to_point(points_[index]);
}

Point CurveTable::operator()(const UInt<4>& k) const {
  std::array<Point, 1> out;
  if (scalar_path(best_path()) == Path::bmi2_adx) {
    multiply_tables<Path::bmi2_adx, 1>({this}, {k}, out);
  } else {
    multiply_tables<Path::baseline, 1>({this}, {k}, out);
  }
  return out[0];
}

template <Path P>
std::array<Point, 4> multiply4(const std::array<CurveTable, 4>& tables,
                               const std::array<UInt<4>, 4>& k) {
  std::array<Point, 4> out;
  multiply_tables<P, 4>({&tables[0], &tables[1], &tables[2], &tables[3]}, k, out);
  return out;
}
template <Path P, std::size_t B>
std::array<std::array<Point, 4>, B> multiply4_many(const std::array<CurveTable, 4>& tables,
                                                   const std::array<std::array<UInt<4>, 4>, B>& k) {
  std::array<const CurveTable*, 4 * B> t;
  std::array<UInt<4>, 4 * B> flat;
  for (std::size_t b = 0; b < B; ++b) {
    for (std::size_t c = 0; c < 4; ++c) {
      t[4 * b + c] = &tables[c];
      flat[4 * b + c] = k[b][c];
    }
  }
  std::array<Point, 4 * B> points;
  if (tables[0].digits() <= affine_digits_max) {
    multiply_tables_affine<P, 4 * B>(t, flat, points);
  } else {
    multiply_tables<P, 4 * B>(t, flat, points);
  }
  std::array<std::array<Point, 4>, B> out;
  for (std::size_t b = 0; b < B; ++b) {
    for (std::size_t c = 0; c < 4; ++c) {
      out[b][c] = points[4 * b + c];
    }
  }
  return out;
}
#define KYV_CURVE_ON(name)                                                              \
  template std::array<std::array<Point, 4>, 4> multiply4_many<Path::name, 4>(           \
      const std::array<CurveTable, 4>&, const std::array<std::array<UInt<4>, 4>, 4>&);  \
  template std::array<Point, 4> multiply4<Path::name>(const std::array<CurveTable, 4>&, \
                                                      const std::array<UInt<4>, 4>&);
KYV_PRODUCT_PATHS(KYV_CURVE_ON)
#undef KYV_CURVE_ON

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
