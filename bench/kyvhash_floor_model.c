/* A yardstick for KYVHash on one core: the unavoidable work of one hash priced with plain
 * primitives, to be timed beside the library on the same pinned core (ratios survive a loaded
 * machine where absolute times do not).
 *
 * One hash is priced as:
 * - 64 sums of 16 table points with libsecp256k1's secp256k1_ec_pubkey_combine, each serialised
 *   uncompressed;
 * - 64 inversions modulo 2^256 - 36113 with GMP's mpz_invert;
 * - the powers' products: 64 * 78 + 32 * 10 products of 64 bits, 32 * 163 + 256 of 128 bits and
 *   64 * 315 + 16 + 4096 of 256 bits, each a plain schoolbook product with unsigned __int128
 *   and a fold by the small constant of a pseudo-Mersenne modulus, two chains at a time as the
 *   powers run them.
 * Each part is timed alone in CPU time of this thread, best of --rounds rounds.
 *
 *   kyvhash_floor_model [--rounds R] [--seconds S]     (S: time of each part in a round)
 */
#include <gmp.h>
#include <secp256k1.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef unsigned __int128 u128;

static double cpu_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static uint64_t rng_state = 2026;
static uint64_t next_word(void) { /* xorshift64* */
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return rng_state * 0x2545f4914f6cdd1dull;
}

/* Results feed this so that no timed work is dropped. */
static volatile uint64_t sink;

/* a * b mod 2^64 - 59 (not reduced below p: the fold is what is priced). */
static inline uint64_t mul64(uint64_t a, uint64_t b) {
  const u128 t = (u128)a * b;
  const u128 s = (u128)(uint64_t)t + (u128)(uint64_t)(t >> 64) * 59;
  const u128 r = (u128)(uint64_t)s + (u128)(uint64_t)(s >> 64) * 59;
  return (uint64_t)r + (uint64_t)(r >> 64) * 59;
}

/* Schoolbook product of n-limb a and b into 2n limbs, then two folds by c (2^(64n) = c). */
static inline void mul_fold(const uint64_t* a, const uint64_t* b, uint64_t* r, int n, uint64_t c) {
  uint64_t t[8] = {0};
  for (int i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < n; ++j) {
      const u128 p = (u128)a[i] * b[j] + t[i + j] + carry;
      t[i + j] = (uint64_t)p;
      carry = (uint64_t)(p >> 64);
    }
    t[i + n] = carry;
  }
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const u128 s = (u128)t[n + i] * c + t[i] + carry;
    r[i] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
  u128 s = (u128)carry * c + r[0];
  r[0] = (uint64_t)s;
  uint64_t up = (uint64_t)(s >> 64);
  for (int i = 1; i < n; ++i) {
    s = (u128)r[i] + up;
    r[i] = (uint64_t)s;
    up = (uint64_t)(s >> 64);
  }
  r[0] += up * c;
}

static void mul128(const uint64_t* a, const uint64_t* b, uint64_t* r) {
  mul_fold(a, b, r, 2, 159);
}
static void mul256(const uint64_t* a, const uint64_t* b, uint64_t* r) {
  mul_fold(a, b, r, 4, 189);
}

/* Seconds of CPU time per call of `part`, best of `rounds` rounds of about `seconds` each. */
typedef void (*Part)(unsigned calls);

static double best_seconds_per_call(Part part, unsigned calls, int rounds, double seconds) {
  double best = 0;
  part(calls); /* warm caches */
  for (int round = 0; round < rounds; ++round) {
    uint64_t total = 0;
    const double start = cpu_seconds();
    double elapsed = 0;
    do {
      part(calls);
      total += calls;
      elapsed = cpu_seconds() - start;
    } while (elapsed < seconds);
    const double per = elapsed / (double)total;
    if (round == 0 || per < best) {
      best = per;
    }
  }
  return best;
}

/* Two chains of 64-bit products (calls products in all). */
static void products64(unsigned calls) {
  uint64_t x = next_word() | 1, y = next_word() | 1;
  const uint64_t a = next_word(), b = next_word();
  for (unsigned i = 0; i < calls / 2; ++i) {
    x = mul64(x, a);
    y = mul64(y, b);
  }
  sink ^= x ^ y;
}

static void products128(unsigned calls) {
  uint64_t x[2] = {next_word(), next_word()}, y[2] = {next_word(), next_word()};
  const uint64_t a[2] = {next_word(), next_word()}, b[2] = {next_word(), next_word()};
  for (unsigned i = 0; i < calls / 2; ++i) {
    mul128(x, a, x);
    mul128(y, b, y);
  }
  sink ^= x[0] ^ y[0];
}

static void products256(unsigned calls) {
  uint64_t x[4], y[4], a[4], b[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = next_word();
    y[i] = next_word();
    a[i] = next_word();
    b[i] = next_word();
  }
  for (unsigned i = 0; i < calls / 2; ++i) {
    mul256(x, a, x);
    mul256(y, b, y);
  }
  sink ^= x[0] ^ y[0];
}

static mpz_t modulus, operand, inverse;

static void inversions(unsigned calls) {
  for (unsigned i = 0; i < calls; ++i) {
    uint64_t w[4] = {next_word(), next_word(), next_word(), next_word()};
    mpz_import(operand, 4, -1, sizeof w[0], 0, 0, w);
    if (mpz_invert(inverse, operand, modulus) != 0) {
      sink ^= mpz_getlimbn(inverse, 0);
    }
  }
}

enum { points = 4096, per_sum = 16 };
static secp256k1_context* context;
static secp256k1_pubkey table[points];

static void curve_sums(unsigned calls) {
  const secp256k1_pubkey* terms[per_sum];
  secp256k1_pubkey sum;
  unsigned char out[65];
  for (unsigned i = 0; i < calls; ++i) {
    for (int k = 0; k < per_sum; ++k) {
      terms[k] = &table[next_word() % points];
    }
    if (secp256k1_ec_pubkey_combine(context, &sum, terms, per_sum) != 1) {
      fprintf(stderr, "kyvhash_floor_model: a point sum failed\n");
      exit(1);
    }
    size_t length = sizeof out;
    secp256k1_ec_pubkey_serialize(context, out, &length, &sum, SECP256K1_EC_UNCOMPRESSED);
    sink ^= out[1];
  }
}

static int parse_options(int argc, char** argv, int* rounds, double* seconds) {
  for (int i = 1; i < argc; ++i) {
    char* end = NULL;
    if (i + 1 < argc && strcmp(argv[i], "--rounds") == 0) {
      const long r = strtol(argv[++i], &end, 10);
      if (*end != '\0' || r < 1 || r > 100) {
        return 0;
      }
      *rounds = (int)r;
    } else if (i + 1 < argc && strcmp(argv[i], "--seconds") == 0) {
      const double s = strtod(argv[++i], &end);
      if (*end != '\0' || !(s >= 0.01 && s <= 60)) {
        return 0;
      }
      *seconds = s;
    } else {
      return 0;
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  int rounds = 3;
  double seconds = 0.3;
  if (!parse_options(argc, argv, &rounds, &seconds)) {
    fprintf(stderr, "usage: kyvhash_floor_model [--rounds 1..100] [--seconds 0.01..60]\n");
    return 2;
  }
  context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (int i = 0; i < points; ++i) {
    unsigned char key[32];
    do {
      for (int b = 0; b < 32; b += 8) {
        const uint64_t w = next_word();
        memcpy(key + b, &w, 8);
      }
    } while (secp256k1_ec_pubkey_create(context, &table[i], key) != 1);
  }
  mpz_init(modulus);
  mpz_init(operand);
  mpz_init(inverse);
  mpz_ui_pow_ui(modulus, 2, 256);
  mpz_sub_ui(modulus, modulus, 36113);

  const double sums = 64 * best_seconds_per_call(curve_sums, 64, rounds, seconds);
  const double inv = 64 * best_seconds_per_call(inversions, 64, rounds, seconds);
  const double p64 = (64 * 78 + 32 * 10) * best_seconds_per_call(products64, 4096, rounds, seconds);
  const double p128 = (32 * 163 + 256) * best_seconds_per_call(products128, 4096, rounds, seconds);
  const double p256 =
      (64 * 315 + 16 + 4096) * best_seconds_per_call(products256, 4096, rounds, seconds);
  const double total = sums + inv + p64 + p128 + p256;
  printf(
      "model %.1f us a hash of CPU time: curve sums %.1f, inversions %.1f, products of 64 bits "
      "%.1f, 128 bits %.1f, 256 bits %.1f\n",
      total * 1e6, sums * 1e6, inv * 1e6, p64 * 1e6, p128 * 1e6, p256 * 1e6);
  fflush(stdout);
  secp256k1_context_destroy(context);
  mpz_clear(modulus);
  mpz_clear(operand);
  mpz_clear(inverse);
  return 0;
}
