#!/usr/bin/env bash
# Whole-scan comparison on two synthetic trees (fixed seed, warm cache): our walk through bench/walk_bench
# against du, gdu and ncdu, with a bare getdents64 + statx loop as the floor. The tools take turns run
# by run (interleaved), so a change in the machine's load falls on all of them; medians and ratios printed.
#   TREE=dir      reuse or build the trees there (default: a private temporary folder, removed afterwards)
#   RUNS=n        timed runs per tool (default 5)
#   THREADS=n     threads for our walk and the bare loop (default 8, the figure the targets are set for)
#   SHAPES=...    which trees: "random" (25,000 folders, 500,000 files), "even" (10,000 folders x 20 files)
set -euo pipefail
cd "$(dirname "$0")/.."

SEED=${SEED:-42}
RUNS=${RUNS:-5}
THREADS=${THREADS:-8}
SHAPES=${SHAPES:-"random even"}
BENCH=${BENCH:-build/release/bench/walk_bench}

if [ ! -x "$BENCH" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target walk_bench
fi

if [ -n "${TREE:-}" ]; then
  mkdir -p "$TREE"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/kv-scan-bench-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  TREE=$work
fi

source bench/timing.sh

# One tree: build it once, warm it, then RUNS rounds in which every tool runs once, in turn.
compare() {
  local shape=$1 folders=$2 files=$3 target=$4
  local tree="$TREE/tree-$shape-$folders-$files-$SEED"
  if [ ! -f "$tree.done" ]; then
    rm -rf "$tree"
    echo "building $files files in $folders folders ($shape) under $tree ..."
    "$BENCH" make "$tree" "$folders" "$files" "$SEED" "$shape"
    touch "$tree.done"
  fi
  local entries
  entries=$(find "$tree" | wc -l)

  declare -A cmd
  cmd[bare]="$BENCH bare $tree $THREADS"
  cmd[ours]="$BENCH walk $tree $THREADS"
  local tools=(bare ours)
  if have du; then cmd[du]="du -s $tree"; tools+=(du); fi
  if have gdu; then cmd[gdu]="gdu --non-interactive --no-progress $tree"; tools+=(gdu); fi
  if have ncdu; then cmd[ncdu]="ncdu -0 -o /dev/null $tree"; tools+=(ncdu); fi

  declare -A times
  local t
  for t in "${tools[@]}"; do ${cmd[$t]} >/dev/null 2>&1 || true; done  # warm cache
  local round
  for round in $(seq "$RUNS"); do
    for t in "${tools[@]}"; do times[$t]+="$(run_s ${cmd[$t]}) "; done
  done
  declare -A med
  for t in "${tools[@]}"; do med[$t]=$(tr ' ' '\n' <<<"${times[$t]}" | grep . | median_of); done

  # Peak memory per node from one more walk (its own figures: seconds, nodes, peak RSS bytes), also
  # without the process's fixed part (libraries, thread stacks), which an empty folder's walk shows.
  local nodes rss base
  read -r _ nodes rss < <($BENCH walk "$tree" "$THREADS" 2>/dev/null)
  mkdir -p "$TREE/empty"
  read -r _ _ base < <($BENCH walk "$TREE/empty" "$THREADS" 2>/dev/null)

  echo
  echo "tree $shape: $entries entries, warm cache, $RUNS interleaved runs each, median wall time; $THREADS threads for ours and the loop"
  printf '  %-32s %8.3f s\n' "bare getdents64 + statx loop" "${med[bare]}"
  printf '  %-32s %8.3f s   %.0f entries/s\n' "ours (walk_bench walk)" "${med[ours]}" \
    "$(awk -v n="$entries" -v t="${med[ours]}" 'BEGIN { print n / t }')"
  for t in "${tools[@]:2}"; do printf '  %-32s %8.3f s\n' "$t" "${med[$t]}"; done
  echo "  ours / bare loop:   $(ratio "${med[ours]}" "${med[bare]}")   (target at most $target)"
  if [ -n "${med[gdu]:-}" ]; then echo "  ours / gdu:         $(ratio "${med[ours]}" "${med[gdu]}")"; fi
  echo "  peak RSS / node:    $(awk -v r="$rss" -v n="$nodes" 'BEGIN { printf "%.1f", r / n }') bytes   ($nodes nodes, target below 90)"
  echo "  the tree alone:     $(awk -v r="$rss" -v b="$base" -v n="$nodes" 'BEGIN { printf "%.1f", (r - b) / n }') bytes per node   (peak RSS above an empty folder's walk, $(awk -v b="$base" 'BEGIN { printf "%.1f", b / 1048576 }') MiB)"
}

for shape in $SHAPES; do
  case $shape in
    random) compare random 25000 500000 1.15 ;;
    even) compare even 10000 200000 1.25 ;;
    *) echo "unknown shape $shape" >&2; exit 2 ;;
  esac
done
