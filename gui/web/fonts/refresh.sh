#!/usr/bin/env bash
# Refreshes the page's self-hosted fonts from the pinned font packages: the latin subset of each
# face the page uses, as woff2, plus each family's licence. The results are committed, so a
# build never needs npm; run this only to move to other versions.
set -euo pipefail
cd "$(dirname "$0")"

# package@version, then the weights the page uses (normal style only)
families=(
  "@fontsource/chakra-petch@5.3.0 500 600 700"
  "@fontsource/figtree@5.3.0 400 500 600"
  "@fontsource/spline-sans-mono@5.3.0 400 500"
)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for entry in "${families[@]}"; do
  read -r spec weights <<<"$entry"
  name="${spec#@fontsource/}"
  name="${name%@*}"
  (cd "$work" && npm pack --silent "$spec" >/dev/null)
  mkdir -p "$work/$name"
  tar -xzf "$work"/fontsource-"$name"-*.tgz -C "$work/$name"
  for w in $weights; do
    cp "$work/$name/package/files/$name-latin-$w-normal.woff2" .
  done
  cp "$work/$name/package/LICENSE" "LICENSE-$name.txt"
done
ls -l
