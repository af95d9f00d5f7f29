/* A plain C program that uses the shared library through kyvhash.h alone: the header compiles
 * as C, the layout constants work in C constant expressions, and the exported functions hash,
 * check their arguments and write points. Exit status 0 when every check passes. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Both must be defined before table_layout.h is included, since its layout constants depend on
   them. */
#define KYV_WINDOW 21
#define KYV_WIDE 4
#include "kyvhash/kyvhash.h"
#include "kyvhash/table_layout.h"

_Static_assert(KYV_NARROW == 8 && KYV_DIGITS == 12, "window 21 with 4 wide digits");
/* 8 narrow rows of 2^21 - 1 points and 4 wide rows of 2^22 - 1: 16777208 + 16777212 = 33554420. */
_Static_assert(KYV_CURVE_POINTS == 33554420, "points per curve");
_Static_assert(KYV_TABLE_U64 == 43008 + 4 * 33554420ULL * 8, "buffer words");

static int failures = 0;

/* Counts a failure and carries on, so one run reports every failed check. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

/* `out` needs 65 bytes: two digits for each of the 32 bytes, high half first, and the terminator. */
static void hex(const uint8_t* digest, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[64] = 0;
}

int main(void) {
  uint8_t digest[32];
  char text[65];
  const uint8_t abc[3] = {'a', 'b', 'c'};
  check(kyvhash_hash(abc, 3, digest) == 0, "hash of abc");
  hex(digest, text);
  check(strcmp(text, "11c2864e511b47f8d1b1a8978599f78ddb2ee8738b2ef233cccb861e7a379913") == 0,
        "digest of abc");
  check(kyvhash_hash(NULL, 0, digest) == 0, "hash of the empty input");
  hex(digest, text);
  check(strcmp(text, "695b148b0ae055544ef2a8a66a5f397ef441600d1cd6c2325cad6e0ee29b3230") == 0,
        "digest of the empty input");
  /* The pattern shows whether the refused call touched the first or last byte of the output. */
  memset(digest, 0x77, sizeof digest);
  check(kyvhash_hash(NULL, 1, digest) == -1 && digest[0] == 0x77 && digest[31] == 0x77,
        "null input with a length fails and leaves the output");

  check(kyvhash_table_bytes() == 6907648u, "compact table size");
  /* The order matters: the first call settles the compact mode, and only then is mode 1 refused. */
  check(kyvhash_initialize(0) == 0, "compact initialisation");
  check(kyvhash_initialize(1) == -1, "the other mode is refused");

  uint64_t point[8] = {0};
  check(kyvhash_gpu_point(0, 0, 1, point) == 0, "point H");
  /* Words run from the least significant up, x in 0 to 3 and y in 4 to 7, so point[3] is the top
     of x. */
  check(point[3] == 0x01f2a7758a894831u && point[0] == 0x9e376c2727dd1f51u, "x of H");
  check(point[7] == 0x0451ca57637f5410u && point[4] == 0xe63515bdc148278au, "y of H");
  check(kyvhash_gpu_point(0, 256, 1, point) == -2, "bit 256 rejected");
  check(kyvhash_gpu_power_u64(8) == 43008 && kyvhash_gpu_power_u64(10) == 0, "power sizes");
  /* Rows of equal width: 12 * 21 = 252 leaves 4 bits for a 13th, unlike the 12 digits of the mixed
     schedule. */
  check(kyvhash_gpu_rows(KYV_WINDOW) == 13, "rows of window 21");
  /* `point` has only 8 words, far fewer than the length passed here and below, so both calls must
     fail before writing. */
  check(kyvhash_gpu_table_part(21, 0, point, 43008) == -2, "window 21 has no whole part");
  /* Window 10 has rows 0 to 25, the last starting at bit 250, so 26 is the first index out of
     range. */
  check(kyvhash_gpu_curve_row(10, 0, 26, point, 1023 * 8) == -2, "row 26 of window 10");

  if (failures == 0)
    printf("flat interface through the shared library: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
