// Build-time generator of the GPU kernel's constant section: writes the algorithm's constants,
// taken from the proof-of-work library's own definitions, as one header in the kernel dialect.
// Nothing in the section is typed by hand, so the kernel cannot drift from the library.
//
//   gen_kernel_constants <output file>
//
// Exit status 0 after writing the file, 1 with a message on standard error when it cannot be
// written or a power's chain fails its check.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "curve.hpp"
#include "kyvhash/hash.hpp"
#include "mix.hpp"
#include "tables.hpp"
#include "uint.hpp"

namespace {

using namespace kyv::detail;

std::string hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxUL", static_cast<unsigned long long>(v));
  return buf;
}

void words(std::ostream& out, std::string_view name, std::span<const std::uint64_t> v) {
  out << "CONST_ARR u64 " << name << "[" << v.size() << "] = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out << (i % 4 == 0 ? "\n    " : " ") << hex64(v[i]) << (i + 1 < v.size() ? "," : "");
  }
  out << "};\n";
}

void bytes(std::ostream& out, std::string_view name, std::span<const std::uint8_t> v) {
  out << "CONST_ARR u8 " << name << "[" << v.size() << "] = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out << (i % 12 == 0 ? "\n    " : " ") << static_cast<unsigned>(v[i])
        << (i + 1 < v.size() ? "," : "");
  }
  out << "};\n";
}

template <std::size_t L>
std::span<const std::uint64_t> limbs(const UInt<L>& x) {
  return {x.v.data(), L};
}

// --- The kernel's own chains for the fixed exponents ---
//
// The kernel raises to a fixed exponent by a program of steps over a table of slots, slot 0
// holding the base: each step loads the running value from a slot (or keeps it), squares it
// `sq` times, may keep the square in a slot, multiplies it by a slot (or not) and may store the
// product in a slot. The chain is the generator's own, searched here: windows of the exponent
// spelled with a small set of odd digits, the set chosen for the least work, and the digits made
// by a short addition chain. Any chain gives x^E, so the library's own schedule stays as it is;
// each program is checked against the library's power before it is written.

constexpr std::uint8_t none = 255;
constexpr std::size_t max_slots = 16;  // 1 KB of table a pair of 8-limb chains
constexpr unsigned max_window = 7;

struct PowerStep {
  std::uint8_t load = none, sq = 0, keep = none, mul = none, store = none;
};

// A squaring weighs 100, a product step `weight` by the limbs: the kernel's paired squaring
// against its product step, in pipe slots of the machine code (8 limbs 408 and 598, 4 limbs
// 144 and 188, 2 limbs 58 and 84). A step without a product weighs as one: the loop's turn is
// counted whole.
constexpr unsigned weight_sq = 100;

struct Window {
  std::size_t pos;
  unsigned value;
};
struct ChainOp {
  unsigned t, a, b;  // t = a + b (a doubling where a == b)
};

template <std::size_t L>
unsigned bit_at(const UInt<L>& e, std::size_t i) {
  return static_cast<unsigned>((e.v[i / 64] >> (i % 64)) & 1u);
}

template <std::size_t L>
std::size_t bit_length(const UInt<L>& e) {
  std::size_t n = 64 * L;
  while (n > 0 && bit_at(e, n - 1) == 0) {
    --n;
  }
  return n;
}

// The windows of at most max_window bits, each an odd value in `digits`, that spell e with free
// zeros between them for the least work: a squaring per bit below the top window, `weight` per
// window after it. The top window first; digit 1 keeps every exponent spellable.
template <std::size_t L>
std::vector<Window> spell(const UInt<L>& e, const std::set<unsigned>& digits, std::size_t weight) {
  const std::size_t n = bit_length(e);
  constexpr std::size_t unreachable = ~std::size_t{0};
  std::vector<std::size_t> best(n + 1, unreachable);
  std::vector<unsigned> length(n + 1, 0);  // 0: a zero bit skipped
  for (std::size_t pos = n; pos-- > 0;) {
    if (bit_at(e, pos) == 0) {
      best[pos] = best[pos + 1];
      continue;
    }
    unsigned value = 0;
    for (unsigned len = 1; len <= max_window && pos + len <= n; ++len) {
      value |= bit_at(e, pos + len - 1) << (len - 1);
      if (!digits.contains(value)) {
        continue;
      }
      const std::size_t rest = pos + len;
      std::size_t cost = weight_sq * pos;  // the top window
      if (rest < n) {
        if (best[rest] == unreachable) {
          continue;
        }
        cost = best[rest] + weight;
      }
      if (cost < best[pos]) {
        best[pos] = cost;
        length[pos] = len;
      }
    }
  }
  std::vector<Window> out;
  for (std::size_t pos = 0; pos < n;) {
    if (length[pos] == 0) {
      ++pos;
      continue;
    }
    unsigned value = 0;
    for (unsigned k = 0; k < length[pos]; ++k) {
      value |= bit_at(e, pos + k) << k;
    }
    out.push_back({pos, value});
    pos += length[pos];
  }
  return {out.rbegin(), out.rend()};
}

// The operations that make t from the values in `have`, by sums of two of them first, then
// of one and a sum made on the way, then through halves and differences up to `depth` deep.
std::optional<std::vector<ChainOp>> reach(const std::set<unsigned>& have, unsigned t, int depth) {
  if (have.contains(t)) {
    return std::vector<ChainOp>{};
  }
  if (depth <= 0) {
    return std::nullopt;
  }
  for (auto a = have.rbegin(); a != have.rend(); ++a) {
    if (*a < t && have.contains(t - *a)) {
      return std::vector<ChainOp>{{t, *a, t - *a}};
    }
  }
  for (auto a = have.rbegin(); a != have.rend(); ++a) {
    if (*a >= t) {
      continue;
    }
    const unsigned g = t - *a;
    for (const unsigned b : have) {
      if (b < g && have.contains(g - b)) {
        return std::vector<ChainOp>{{g, b, g - b}, {t, *a, g}};
      }
    }
  }
  std::optional<std::vector<ChainOp>> best;
  if (t % 2 == 0) {
    if (auto sub = reach(have, t / 2, depth - 1)) {
      sub->push_back({t, t / 2, t / 2});
      best = std::move(sub);
    }
  }
  for (auto a = have.rbegin(); a != have.rend(); ++a) {
    if (*a >= t) {
      continue;
    }
    auto sub = reach(have, t - *a, depth - 1);
    if (sub && (!best || sub->size() + 1 < best->size())) {
      sub->push_back({t, *a, t - *a});
      best = std::move(sub);
    }
  }
  return best;
}

// An addition chain from 1 through every digit, in ascending order.
std::vector<ChainOp> digit_chain(const std::set<unsigned>& digits) {
  std::set<unsigned> have{1};
  std::vector<ChainOp> ops;
  for (const unsigned d : digits) {
    for (int depth = 2; depth <= 8; ++depth) {
      if (auto r = reach(have, d, depth)) {
        for (const ChainOp& op : *r) {
          ops.push_back(op);
          have.insert(op.t);
        }
        break;
      }
    }
  }
  return ops;
}

struct Chain {
  std::vector<Window> windows;
  std::vector<ChainOp> ops;
  std::size_t squarings = 0, products = 0, slots = 0, idle = 0, weight = 0;
  [[nodiscard]] std::size_t cost() const {
    return weight_sq * squarings + weight * (products + idle);
  }
};

// The values of a chain the table keeps: the digits and every operand of a later operation.
std::set<unsigned> kept(const std::vector<ChainOp>& ops, const std::vector<Window>& windows) {
  std::set<unsigned> keep{1};
  for (const Window& w : windows) {
    keep.insert(w.value);
  }
  for (const ChainOp& op : ops) {
    keep.insert(op.a);
    keep.insert(op.b);
  }
  return keep;
}

// The kernel's program of a chain: each step loads, squares, keeps the square, multiplies and
// stores, in that order, so a doubling and the sum after it share a step.
std::vector<PowerStep> program(const Chain& c, std::size_t& slots) {
  const std::set<unsigned> keep = kept(c.ops, c.windows);
  std::map<unsigned, std::uint8_t> slot{{1, 0}};
  std::vector<PowerStep> steps;
  PowerStep s;
  int phase = 0;  // 0 open, 1 squaring, 2 square kept, 3 multiplied
  auto close = [&] {
    if (phase > 0) {
      steps.push_back(s);
    }
    s = PowerStep{};
    phase = 0;
  };
  auto fresh = [&](unsigned v) {
    const auto at = static_cast<std::uint8_t>(slot.size());
    slot[v] = at;
    return at;
  };
  unsigned r = 1;
  auto start_from = [&](unsigned v) {
    if (r != v) {
      close();
      s.load = slot.at(v);
      phase = 1;
      r = v;
    }
  };
  for (const ChainOp& op : c.ops) {
    if (op.a == op.b) {
      start_from(op.a);
      if (phase > 1) {
        close();
      }
      ++s.sq;
      phase = 1;
      r = op.t;
      if (keep.contains(r)) {
        s.keep = fresh(r);
        phase = 2;
      }
      continue;
    }
    unsigned other = op.b;
    if (r == op.b) {
      other = op.a;
    } else if (r != op.a) {
      start_from(op.a);
    }
    if (phase > 2) {
      close();
    }
    s.mul = slot.at(other);
    phase = 3;
    r = op.t;
    if (keep.contains(r)) {
      s.store = fresh(r);
      close();
    }
  }
  start_from(c.windows[0].value);
  for (std::size_t k = 1; k < c.windows.size(); ++k) {
    if (phase > 1) {
      close();
    }
    s.sq = static_cast<std::uint8_t>(s.sq + c.windows[k - 1].pos - c.windows[k].pos);
    s.mul = slot.at(c.windows[k].value);
    phase = 3;
  }
  if (c.windows.back().pos > 0) {
    close();
    s.sq = static_cast<std::uint8_t>(c.windows.back().pos);
    phase = 1;
  }
  close();
  slots = slot.size();
  return steps;
}

// Steps without a product: each still takes a turn of the kernel's loop.
std::size_t idle_steps(const std::vector<PowerStep>& steps) {
  std::size_t n = 0;
  for (const PowerStep& s : steps) {
    n += s.mul == none ? 1 : 0;
  }
  return n;
}

template <std::size_t L>
Chain chain_of(const UInt<L>& e, const std::set<unsigned>& digits, std::size_t weight) {
  Chain c;
  c.weight = weight;
  c.windows = spell(e, digits, weight);
  c.ops = digit_chain(digits);
  c.squarings = c.windows.front().pos;
  c.products = c.windows.size() - 1;
  for (const ChainOp& op : c.ops) {
    ++(op.a == op.b ? c.squarings : c.products);
  }
  c.idle = idle_steps(program(c, c.slots));
  return c;
}

// The digits dropped one at a time, the largest first, while that lowers the work (or, while
// the table is too large, its slots).
template <std::size_t L>
Chain descend(const UInt<L>& e, std::set<unsigned> digits, std::size_t weight) {
  Chain c = chain_of(e, digits, weight);
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (auto d = digits.rbegin(); d != digits.rend() && *d != 1; ++d) {
      std::set<unsigned> fewer = digits;
      fewer.erase(*d);
      Chain f = chain_of(e, fewer, weight);
      if (f.cost() < c.cost() || (c.slots > max_slots && f.slots < c.slots)) {
        digits = std::move(fewer);
        c = std::move(f);
        dropped = true;
        break;
      }
    }
  }
  return c;
}

// The cheapest chain found: for each window width, descending from every odd digit of the
// width, and from the digits a plain sliding window of that width uses.
template <std::size_t L>
Chain search(const UInt<L>& e, std::size_t weight) {
  std::optional<Chain> best;
  for (unsigned w = 3; w <= max_window; ++w) {
    std::set<unsigned> all;
    for (unsigned d = 1; d < (1u << w); d += 2) {
      all.insert(d);
    }
    std::set<unsigned> used{1};
    for (const Window& win : spell(e, all, weight)) {
      used.insert(win.value);
    }
    for (const std::set<unsigned>& start : {all, used}) {
      Chain c = descend(e, start, weight);
      if (c.slots <= max_slots && (!best || c.cost() < best->cost())) {
        best = std::move(c);
      }
    }
  }
  return *best;
}

// The program run on the library's arithmetic: 2^E by the chain.
template <class M>
typename M::U run(const std::vector<PowerStep>& steps, std::size_t slots) {
  using U = typename M::U;
  std::vector<U> table(slots);
  table[0] = U{{2}};
  U r = table[0];
  for (const PowerStep& s : steps) {
    if (s.load != none) {
      r = table[s.load];
    }
    for (unsigned k = 0; k < s.sq; ++k) {
      r = M::mul(r, r);
    }
    if (s.keep != none) {
      table[s.keep] = r;
    }
    if (s.mul != none) {
      r = M::mul(r, table[s.mul]);
    }
    if (s.store != none) {
      table[s.store] = r;
    }
  }
  return r;
}

// A fixed exponent's program as the kernel reads it: step count, table slots, and per step
// the slot loaded, the squarings, the slot the square is kept in, the slot multiplied in and
// the slot stored (255: none). False, with a message, where the program would not give the
// library's power.
template <class M, class F>
bool power_program(std::ostream& out, std::string_view name, const F& f, const typename M::U& e,
                   std::size_t weight) {
  using U = typename M::U;
  const Chain c = search(e, weight);
  std::size_t slots = 0;
  const std::vector<PowerStep> steps = program(c, slots);
  if (run<M>(steps, slots) != f(U{{2}})) {
    std::cerr << "gen_kernel_constants: the chain of " << name
              << " does not give the library's power\n";
    return false;
  }
  std::vector<std::uint8_t> load, sq, keep, mul, store;
  for (const PowerStep& s : steps) {
    load.push_back(s.load);
    sq.push_back(s.sq);
    keep.push_back(s.keep);
    mul.push_back(s.mul);
    store.push_back(s.store);
  }
  out << "/* " << name << ": " << c.squarings << " squarings and " << c.products
      << " products. */\n";
  out << "#define " << name << "_STEPS " << steps.size() << "\n";
  out << "#define " << name << "_SLOTS " << slots << "\n";
  bytes(out, std::string(name) + "_LD", load);
  bytes(out, std::string(name) + "_SQ", sq);
  bytes(out, std::string(name) + "_KEEP", keep);
  bytes(out, std::string(name) + "_MUL", mul);
  bytes(out, std::string(name) + "_ST", store);
  return true;
}

// A modulus 2^256 - c (c below 2^60) in the signed 30-bit form of the inversion: limb 0 = -(c
// mod 2^30), limb 1 = -(c >> 30), limb 8 = 2^16, and the inverse of the modulus mod 2^30.
void modinv(std::ostream& out, std::string_view name, std::uint64_t c) {
  const auto m0 = -static_cast<std::int64_t>(c & 0x3fffffffu);
  const auto m1 = -static_cast<std::int64_t>(c >> 30);
  const auto low = static_cast<std::uint32_t>(-static_cast<std::int64_t>(c));  // M mod 2^32
  std::uint32_t inv = low;  // Newton: each step doubles the correct low bits
  for (int i = 0; i < 5; ++i) {
    inv *= 2u - low * inv;
  }
  out << "#define " << name << "_M0 (" << m0 << ")\n";
  out << "#define " << name << "_M1 (" << m1 << ")\n";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", inv & 0x3fffffffu);
  out << "#define " << name << "_INV30 " << buf << "\n";
  out << "CONST_ARR i32 " << name << "[9] = {" << m0 << ", " << m1
      << ", 0, 0, 0, 0, 0, 0, 65536};\n";
}

// The counts of one lane width; gamma's only where the kernel has that width's gamma.
template <std::size_t L>
void rotations(std::ostream& out, unsigned bits, bool gamma) {
  using R = MixRotations<L>;
  const std::string p = "#define KYV_R" + std::to_string(bits) + "_";
  for (int i = 0; i < 3; ++i) {
    out << p << "BIGSIG0_" << i << " " << R::Sig0[i] << "\n";
    out << p << "BIGSIG1_" << i << " " << R::Sig1[i] << "\n";
    out << p << "SIG0_" << i << " " << R::sig0[i] << "\n";
    out << p << "SIG1_" << i << " " << R::sig1[i] << "\n";
    if (gamma) {
      out << p << "GAMMA_" << i << " " << R::gamma[i] << "\n";
    }
  }
  out << p << "BETA " << R::beta << "\n";
}

template <std::size_t L>
UInt<L> minus(const UInt<L>& a, std::uint64_t b) {
  UInt<L> r = a;
  std::uint64_t borrow = b;
  for (std::size_t i = 0; i < L && borrow != 0; ++i) {
    const std::uint64_t before = r.v[i];
    r.v[i] -= borrow;
    borrow = r.v[i] > before ? 1 : 0;
  }
  return r;
}

std::optional<std::string> section() {
  namespace k = constants;
  std::ostringstream out;
  out << "/* The kernel's constant section, generated at build time from the proof-of-work\n"
         " * library's definitions by gen_kernel_constants. Do not edit. */\n"
         "#ifndef KYV_CONSTANTS_H\n#define KYV_CONSTANTS_H\n\n";

  out << "/* Moduli 2^(64L) - C. */\n";
  out << "#define KYV_M64_C " << Mod<1, 59>::c << "UL\n";
  out << "#define KYV_F64_C " << Mod<1, 1469>::c << "UL\n";
  out << "#define KYV_M128_C " << Mod<2, 159>::c << "UL\n";
  out << "#define KYV_F128_C " << Mod<2, 15449>::c << "UL\n";
  out << "#define KYV_M256_C " << Mod<4, 189>::c << "UL\n";
  out << "#define KYV_F256_C " << Mod<4, 36113>::c << "UL\n";
  const std::uint64_t secp_c = ~k::field_prime.v[0] + 1;
  out << "#define KYV_SECP_C " << secp_c << "UL\n\n";

  out << "/* KYVMix: base words, step constants, fixed exponents. */\n";
  words(out, "KYV_BASE", k::base);
  words(out, "KYV_ROUND64", k::round64);
  words(out, "KYV_ROUND128", {k::round128[0].data(), 2 * k::round128.size()});
  words(out, "KYV_ROUND256", {k::round256[0].data(), 4 * k::round256.size()});
  words(out, "KYV_FINAL", {k::final[0].data(), 4 * k::final.size()});
  words(out, "KYV_E64", limbs(k::E64));
  words(out, "KYV_E128", limbs(k::E128));
  words(out, "KYV_E256", limbs(k::E256));
  if (!power_program<Mod<1, 59>>(out, "KYV_X64", exp64, k::E64, 145) ||
      !power_program<Mod<2, 159>>(out, "KYV_X128", exp128, k::E128, 131) ||
      !power_program<Mod<4, 189>>(out, "KYV_X256", exp256, k::E256, 147)) {
    return std::nullopt;
  }
  out << "\n/* Rotation and shift counts of the mixing functions per lane width. */\n";
  rotations<1>(out, 64, true);
  rotations<2>(out, 128, false);
  rotations<4>(out, 256, true);

  out << "\n/* Curve and inversion. */\n";
  words(out, "KYV_INVALID_X", limbs(k::INVALID_POINT_x));
  words(out, "KYV_INVALID_Y", limbs(k::INVALID_POINT_y));
  words(out, "KYV_SECP_N", limbs(k::curve_order));
  words(out, "KYV_SECP_P_MINUS_2", limbs(minus(k::field_prime, 2)));
  words(out, "KYV_F256_MINUS_2", limbs(minus(Mod<4, 36113>::modulus, 2)));
  modinv(out, "KYV_MODINV_SECP", secp_c);
  modinv(out, "KYV_MODINV_F256", Mod<4, 36113>::c);

  out << "\n/* KYVHash: domain tag, personalisations, suffixes. */\n";
  bytes(out, "KYV_DOMAIN", {reinterpret_cast<const std::uint8_t*>(k::tag.data()), k::tag.size()});
  out << "#define KYV_DOMAIN_LEN " << k::tag.size() << "\n";
  bytes(out, "KYV_PERSON_S", k::person_s);
  bytes(out, "KYV_PERSON_B", k::person_b);
  constexpr std::size_t width = 11;
  std::array<std::uint8_t, width * k::suffixes.size()> suffix{};
  std::array<std::uint8_t, k::suffixes.size()> length{};
  for (std::size_t i = 0; i < k::suffixes.size(); ++i) {
    for (std::size_t j = 0; j < k::suffixes[i].size(); ++j) {
      suffix[width * i + j] = static_cast<std::uint8_t>(k::suffixes[i][j]);
    }
    length[i] = static_cast<std::uint8_t>(k::suffixes[i].size());
  }
  out << "#define KYV_SUFFIX_WIDTH " << width << "\n";
  bytes(out, "KYV_SUFFIX", suffix);
  bytes(out, "KYV_SUFFIX_LEN", length);
  out << "\n#endif /* KYV_CONSTANTS_H */\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gen_kernel_constants <output file>\n";
    return 1;
  }
  const std::optional<std::string> text = section();
  if (!text) {
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::cerr << "gen_kernel_constants: could not write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
