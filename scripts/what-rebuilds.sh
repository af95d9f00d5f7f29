#!/usr/bin/env bash
# What an edit of the given files would rebuild in a build tree, without building anything:
#
#   bash scripts/what-rebuilds.sh build/release src/shared/job.hpp [more files...]
#
# prints the steps the next build would take (ninja's dry run), one a line, and how many.
# `ninja -n` alone cannot say: the CONFIGURE_DEPENDS globs make every build start with CMake's
# check of the build files, and a dry run cannot know that the check changed nothing, so it
# prints only "Re-running CMake". This script brings the build files up to date first (the real
# check, which re-runs CMake only when a glob's result or a CMake file changed), then dry-runs a
# copy of build.ninja that no step claims to regenerate, with the files' modification times set
# to now, and puts their times back, so the tree is left as it was. Steps already due before
# the edit are listed too; run it on a built tree. Do not build in the same tree meanwhile.
# The list is the most the edit can rebuild: where a generator's output comes out the same, a
# real build spares the steps after it (ninja's restat), which a dry run cannot know.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 BUILD_DIR FILE..." >&2
  exit 2
fi
build=$1
shift
if [[ ! -f $build/build.ninja ]]; then
  echo "what-rebuilds: $build has no build.ninja (a Ninja build tree is needed)" >&2
  exit 2
fi
for file in "$@"; do
  if [[ ! -f $file ]]; then
    echo "what-rebuilds: no file $file" >&2
    exit 2
  fi
done

# The real check of the globs and CMake files, so that the copy below is current.
ninja -C "$build" build.ninja >/dev/null

times=$(mktemp -d)
manifest="$build/CMakeFiles/what-rebuilds.ninja"
restore() {
  local i=0
  for file in "$@"; do
    touch -r "$times/$i" "$file"
    i=$((i + 1))
  done
  rm -rf "$times" "$manifest"
}
trap 'restore "$@"' EXIT

i=0
for file in "$@"; do
  touch -r "$file" "$times/$i"
  i=$((i + 1))
done
cp "$build/build.ninja" "$manifest"
touch "$@"
# Under another name the manifest is no step's output, so ninja does not try to regenerate it;
# its include lines are read relative to the build folder, as the original's are.
steps=$(ninja -C "$build" -f CMakeFiles/what-rebuilds.ninja -n | sed -n 's/^\[[0-9]*\/[0-9]*\] //p')
if [[ -z $steps ]]; then
  echo "what-rebuilds: nothing to rebuild"
else
  printf '%s\n' "$steps"
  echo "what-rebuilds: $(printf '%s\n' "$steps" | wc -l) step(s)"
fi
