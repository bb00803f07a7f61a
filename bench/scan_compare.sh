#!/usr/bin/env bash
# Whole-scan comparison on one synthetic tree (fixed seed, warm cache): our walk through bench/walk_bench
# against du, gdu and ncdu, with a bare getdents64 + statx loop as the floor; medians and ratios printed.
#   TREE=dir      reuse or build the tree there (default: a private temporary folder, removed afterwards)
#   RUNS=n        timed runs per tool (default 5)
#   THREADS=n     threads for our walk and the bare loop (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."

FOLDERS=${FOLDERS:-25000}
FILES=${FILES:-500000}
SEED=${SEED:-42}
RUNS=${RUNS:-5}
THREADS=${THREADS:-$(nproc)}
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
tree="$TREE/tree-$FOLDERS-$FILES-$SEED"
if [ ! -f "$tree.done" ]; then
  rm -rf "$tree"
  echo "building $FILES files in $FOLDERS folders under $tree ..."
  "$BENCH" make "$tree" "$FOLDERS" "$FILES" "$SEED"
  touch "$tree.done"
fi
entries=$(find "$tree" | wc -l)

source bench/timing.sh

declare -A med
med[bare]=$(time_tool "$BENCH" bare "$tree" "$THREADS")
med[ours]=$(time_tool "$BENCH" walk "$tree" "$THREADS")
peers=()
if have du; then med[du]=$(time_tool du -s "$tree"); peers+=(du); fi
if have gdu; then med[gdu]=$(time_tool gdu --non-interactive --no-progress "$tree"); peers+=(gdu); fi
if have ncdu; then med[ncdu]=$(time_tool ncdu -0 -o /dev/null "$tree"); peers+=(ncdu); fi

# Peak memory per node from one more walk (its own figures: seconds, nodes, peak RSS bytes).
read -r _ nodes rss < <("$BENCH" walk "$tree" "$THREADS" 2>/dev/null)

echo
echo "tree: $entries entries, warm cache, $RUNS runs each, median wall time; $THREADS threads for ours and the loop"
printf '  %-32s %8.3f s\n' "bare getdents64 + statx loop" "${med[bare]}"
printf '  %-32s %8.3f s   %.0f entries/s\n' "ours (walk_bench walk)" "${med[ours]}" \
  "$(awk -v n="$entries" -v t="${med[ours]}" 'BEGIN { print n / t }')"
for p in "${peers[@]}"; do printf '  %-32s %8.3f s\n' "$p" "${med[$p]}"; done

fastest=""
for p in "${peers[@]}"; do
  if [ -z "$fastest" ] || awk -v a="${med[$p]}" -v b="${med[$fastest]}" 'BEGIN { exit !(a < b) }'; then fastest=$p; fi
done
echo
echo "  ours / bare loop:   $(ratio "${med[ours]}" "${med[bare]}")   (target at most 1.5)"
if [ -n "$fastest" ]; then echo "  ours / fastest ($fastest): $(ratio "${med[ours]}" "${med[$fastest]}")"; fi
if [ -n "${med[gdu]:-}" ]; then echo "  ours / gdu:         $(ratio "${med[ours]}" "${med[gdu]}")   (target at most 0.4)"; fi
echo "  peak RSS / node:    $(awk -v r="$rss" -v n="$nodes" 'BEGIN { printf "%.1f", r / n }') bytes   ($nodes nodes, target below 100)"
