"""Checks that the shared library exports the flat interface of kyvhash.h and nothing else.

Usage: check_exports.py NM LIBRARY
"""
import subprocess
import sys

EXPECTED = {
    "kyvhash_initialize", "kyvhash_hash", "kyvhash_hash_many", "kyvhash_mix", "kyvhash_table_bytes",
    "kyvhash_gpu_rows", "kyvhash_gpu_row_u64", "kyvhash_gpu_part_u64", "kyvhash_gpu_power_u64",
    "kyvhash_gpu_power_tables", "kyvhash_gpu_table_part", "kyvhash_gpu_curve_row",
    "kyvhash_gpu_point", "kyvhash_product_path",
}


def main() -> int:
    nm, library = sys.argv[1], sys.argv[2]
    listing = subprocess.run([nm, "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    exported = set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] not in ("A", "a"):  # skip version nodes
            exported.add(fields[2].split("@")[0])
    missing = EXPECTED - exported
    extra = exported - EXPECTED
    for name in sorted(missing):
        print(f"missing export: {name}")
    for name in sorted(extra):
        print(f"unexpected export: {name}")
    if not missing and not extra:
        print(f"{library}: exactly the {len(EXPECTED)} kyvhash_ functions are exported")
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
