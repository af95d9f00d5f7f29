// The secp256k1 field's inversion and the Jacobian point steps of the table sums.
#include "secp_field.hpp"

#include <algorithm>

namespace kyv::detail::secp {

Fe inverse(const Fe& a) {
  return inverse_lehmer<C>(a);
}

// With a = 0: S = 4·X·Y², M = 3·X², X' = M² − 2S, Y' = M·(S − X') − 8·Y⁴, Z' = 2·Y·Z.
template <Path P>
void double_point(Jacobian& p) {
  if (p.infinity) {
    return;
  }
  if (is_zero(p.y)) {
    p = Jacobian{};
    return;
  }
  const Fe yy = sqr<P>(p.y);
  const Fe xyy = mul<P>(p.x, yy);
  const Fe s2 = add(xyy, xyy);
  const Fe s = add(s2, s2);
  const Fe xx = sqr<P>(p.x);
  const Fe m = add(add(xx, xx), xx);
  const Fe x3 = sub(sqr<P>(m), add(s, s));
  const Fe y4 = sqr<P>(yy);
  const Fe y4_2 = add(y4, y4);
  const Fe y4_4 = add(y4_2, y4_2);
  const Fe y4_8 = add(y4_4, y4_4);
  const Fe y3 = sub(mul<P>(m, sub(s, x3)), y4_8);
  const Fe yz = mul<P>(p.y, p.z);
  p.z = add(yz, yz);
  p.x = x3;
  p.y = y3;
}

// U2 = x·Z², S2 = y·Z³, H = U2 − X, R = S2 − Y; H = 0 means the same x: the same point when
// R = 0, else its opposite. Otherwise X' = R² − H³ − 2·X·H², Y' = R·(X·H² − X') − Y·H³,
// Z' = Z·H.
template <Path P>
void add_affine(Jacobian& p, const Fe& x, const Fe& y) {
  assert(is_canonical(x) && is_canonical(y));
  if (p.infinity) {
    p.x = x;
    p.y = y;
    p.z = Fe{{1, 0, 0, 0}};
    p.infinity = false;
    return;
  }
  const Fe zz = sqr<P>(p.z);
  const Fe u2 = mul<P>(x, zz);
  const Fe s2 = mul<P>(y, mul<P>(zz, p.z));
  const Fe h = sub(u2, p.x);
  const Fe r = sub(s2, p.y);
  if (is_zero(h)) {
    if (is_zero(r)) {
      double_point<P>(p);
    } else {
      p = Jacobian{};
    }
    return;
  }
  const Fe hh = sqr<P>(h);
  const Fe hhh = mul<P>(hh, h);
  const Fe v = mul<P>(p.x, hh);
  const Fe x3 = sub(sub(sqr<P>(r), hhh), add(v, v));
  const Fe y3 = sub(mul<P>(r, sub(v, x3)), mul<P>(p.y, hhh));
  p.z = mul<P>(p.z, h);
  p.x = x3;
  p.y = y3;
}

// H = x2 − x1, R = y2 − y1; then as in `add_affine` with Z = 1: X' = R² − H³ − 2·x1·H²,
// Y' = R·(x1·H² − X') − y1·H³, Z' = H.
template <Path P>
Jacobian sum_affine(const Fe& x1, const Fe& y1, const Fe& x2, const Fe& y2) {
  assert(is_canonical(x1) && is_canonical(y1) && is_canonical(x2) && is_canonical(y2));
  Jacobian p;
  const Fe h = sub(x2, x1);
  const Fe r = sub(y2, y1);
  if (is_zero(h)) {
    if (is_zero(r)) {
      add_affine<P>(p, x1, y1);
      double_point<P>(p);
    }
    return p;  // infinity for opposite points
  }
  const Fe hh = sqr<P>(h);
  const Fe hhh = mul<P>(hh, h);
  const Fe v = mul<P>(x1, hh);
  p.x = sub(sub(sqr<P>(r), hhh), add(v, v));
  p.y = sub(mul<P>(r, sub(v, p.x)), mul<P>(y1, hhh));
  p.z = h;
  p.infinity = false;
  return p;
}

template <Path P>
void add_affine4(std::span<Jacobian, 4> p, const std::array<Fe, 4>& x, const std::array<Fe, 4>& y) {
  constexpr std::size_t n = 4;
  auto one_by_one = [&] {
    for (std::size_t c = 0; c < n; ++c) {
      add_affine<P>(p[c], x[c], y[c]);
    }
  };
  if (p[0].infinity || p[1].infinity || p[2].infinity || p[3].infinity) {
    one_by_one();
    return;
  }
  std::array<Fe, n> zz, u2, s2, h, r;
  for (std::size_t c = 0; c < n; ++c) {
    zz[c] = sqr<P>(p[c].z);
  }
  for (std::size_t c = 0; c < n; ++c) {
    u2[c] = mul<P>(x[c], zz[c]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    s2[c] = mul<P>(zz[c], p[c].z);
  }
  for (std::size_t c = 0; c < n; ++c) {
    s2[c] = mul<P>(y[c], s2[c]);
  }
  bool special = false;
  for (std::size_t c = 0; c < n; ++c) {
    h[c] = sub(u2[c], p[c].x);
    r[c] = sub(s2[c], p[c].y);
    special |= is_zero(h[c]);
  }
  if (special) {
    one_by_one();
    return;
  }
  std::array<Fe, n> hh, hhh, v, rr;
  for (std::size_t c = 0; c < n; ++c) {
    hh[c] = sqr<P>(h[c]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    hhh[c] = mul<P>(hh[c], h[c]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    v[c] = mul<P>(p[c].x, hh[c]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    rr[c] = sqr<P>(r[c]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    p[c].x = sub(sub(rr[c], hhh[c]), add(v[c], v[c]));
  }
  for (std::size_t c = 0; c < n; ++c) {
    hhh[c] = mul<P>(p[c].y, hhh[c]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    p[c].y = sub(mul<P>(r[c], sub(v[c], p[c].x)), hhh[c]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    p[c].z = mul<P>(p[c].z, h[c]);
  }
}

namespace {

// How one addition of `add_affine_batch` goes.
enum class Join : unsigned char { slope, doubling, take_q, keep_p, infinity };

// The addition's case and the denominator of its slope (1 when it has none).
template <Path P>
[[gnu::always_inline]] inline Join join_of(const Affine& p, const Affine& q, Fe& den) {
  // The difference goes straight into den: built in a temporary and copied, its four stores
  // would meet the copy's two wide loads, which wait for them.
  if (!p.finite || !q.finite) {
    den = Fe{{1, 0, 0, 0}};
    return p.finite ? Join::keep_p : Join::take_q;
  }
  den = sub(q.x, p.x);
  if (!is_zero(den)) {
    return Join::slope;
  }
  if (is_zero(sub(q.y, p.y)) && !is_zero(p.y)) {
    den = add(p.y, p.y);
    return Join::doubling;
  }
  den = Fe{{1, 0, 0, 0}};
  return Join::infinity;
}

}  // namespace

// λ = (y2 − y1)/(x2 − x1), or 3·x1²/(2·y1) for a doubling; x3 = λ² − x1 − x2,
// y3 = λ·(x1 − x3) − y1. Additions without a slope keep the denominator 1 in the shared product.
// prefix[i] = d_0 ··· d_i; walking back from the inverse of the whole product gives each 1/d_i
// from the prefix before it.
template <Path P>
void add_affine_batch(std::span<Affine> p, std::span<const Affine> q) {
  assert(p.size() == q.size() && p.size() <= affine_batch_max);
  const std::size_t n = p.size();
  if (n == 0) {
    return;
  }
  std::array<Fe, affine_batch_max> prefix, den;
  std::array<Join, affine_batch_max> join;
  bool any_slope = false;
  for (std::size_t i = 0; i < n; ++i) {
    join[i] = join_of<P>(p[i], q[i], den[i]);
    any_slope |= join[i] == Join::slope || join[i] == Join::doubling;
    prefix[i] = i == 0 ? den[i] : mul<P>(prefix[i - 1], den[i]);
  }
  // The walk back goes four additions at a time, step by step across the four, so that their
  // independent product chains overlap in the multiplier.
  Fe inv = any_slope ? inverse(prefix[n - 1]) : Fe{{1, 0, 0, 0}};
  constexpr std::size_t group = 4;
  for (std::size_t end = n; end > 0;) {
    const std::size_t m = std::min(group, end);
    std::array<Fe, group> dinv, lambda, x1;
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = end - 1 - j;
      if (i > 0) {
        dinv[j] = mul<P>(inv, prefix[i - 1]);
        inv = mul<P>(inv, den[i]);
      } else {
        dinv[j] = inv;
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = end - 1 - j;
      if (join[i] == Join::slope) {
        lambda[j] = mul<P>(sub(q[i].y, p[i].y), dinv[j]);
      } else if (join[i] == Join::doubling) {
        const Fe xx = sqr<P>(p[i].x);
        lambda[j] = mul<P>(add(add(xx, xx), xx), dinv[j]);
      }
    }
    // x3 goes straight into p[i].x, x1 kept aside: x3 copied from a temporary would wait, as
    // den would.
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = end - 1 - j;
      if (join[i] == Join::slope || join[i] == Join::doubling) {
        x1[j] = p[i].x;
        p[i].x = sub(sub(sqr<P>(lambda[j]), x1[j]), q[i].x);
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = end - 1 - j;
      switch (join[i]) {
        case Join::slope:
        case Join::doubling:
          p[i].y = sub(mul<P>(lambda[j], sub(x1[j], p[i].x)), p[i].y);
          break;
        case Join::take_q:
          p[i] = q[i];
          break;
        case Join::keep_p:
          break;
        case Join::infinity:
          p[i] = Affine{};
          break;
      }
    }
    end -= m;
  }
}

#define KYV_SECP_STEPS_ON(name)                                                           \
  template void double_point<Path::name>(Jacobian&);                                      \
  template void add_affine<Path::name>(Jacobian&, const Fe&, const Fe&);                  \
  template Jacobian sum_affine<Path::name>(const Fe&, const Fe&, const Fe&, const Fe&);   \
  template void add_affine4<Path::name>(std::span<Jacobian, 4>, const std::array<Fe, 4>&, \
                                        const std::array<Fe, 4>&);                        \
  template void add_affine_batch<Path::name>(std::span<Affine>, std::span<const Affine>);
KYV_PRODUCT_PATHS(KYV_SECP_STEPS_ON)
#undef KYV_SECP_STEPS_ON

}  // namespace kyv::detail::secp
