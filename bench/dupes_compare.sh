#!/usr/bin/env bash
# The duplicate-file search against jdupes, rdfind, fdupes and rmlint on one generated set (fixed seed,
# warm cache), medians of RUNS runs; our groups are checked against the set's known groups. Also a
# cached 1 GiB content hash against b3sum on one thread.
#   TREE=dir   reuse or build the set there (default: a private temporary folder, removed afterwards)
#   RUNS=n     timed runs per tool (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

SEED=${SEED:-42}
RUNS=${RUNS:-5}
BENCH=${BENCH:-build/release/bench/dupes_bench}
source bench/timing.sh

if [ ! -x "$BENCH" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target dupes_bench
fi
if [ -n "${TREE:-}" ]; then
  mkdir -p "$TREE"
else
  TREE=$(mktemp -d "${TMPDIR:-/tmp}/kv-dupes-bench-XXXXXX")
  trap 'rm -rf "$TREE"' EXIT
fi
set_dir="$TREE/set-$SEED"
if [ ! -f "$set_dir.truth" ]; then
  rm -rf "$set_dir"
  echo "building the file set under $set_dir ..."
  "$BENCH" make "$set_dir" "$SEED"
fi
out="$TREE/out"  # peers write their reports here, never to /dev/null
mkdir -p "$out"

# Ours: every first run starts with no cache file, every second run with the one the first left.
first_run() { rm -f "$out/cache.bin"; "$BENCH" search "$set_dir" "$out/cache.bin" "$out/ours.groups"; }
second_run() { "$BENCH" search "$set_dir" "$out/cache.bin" "$out/ours.groups"; }

declare -A med
med[first]=$(time_tool first_run)
"$BENCH" search "$set_dir" "$out/cache.bin" "$out/ours.groups" >/dev/null
med[second]=$(time_tool second_run)
peers=()
if have jdupes; then med[jdupes]=$(time_tool jdupes -r -q -o name "$set_dir"); peers+=(jdupes); fi
if have rdfind; then
  med[rdfind]=$(time_tool rdfind -outputname "$out/rdfind.txt" "$set_dir")
  peers+=(rdfind)
fi
if have fdupes; then med[fdupes]=$(time_tool fdupes -r -q "$set_dir"); peers+=(fdupes); fi
if have rmlint; then
  med[rmlint]=$(time_tool rmlint -T df -o summary:"$out/rmlint.txt" "$set_dir")
  peers+=(rmlint)
fi

groups_ok=$("$BENCH" check "$set_dir.truth" "$out/ours.groups" || true)

# One 1 GiB file, read once to warm the cache, hashed by us and by b3sum on one thread.
big="$TREE/one-gib.bin"
[ -f "$big" ] || head -c 1073741824 /dev/urandom >"$big"
cat "$big" >/dev/null
ours_hash=$(for _ in $(seq "$RUNS"); do "$BENCH" hash "$big" | cut -d' ' -f1; done | median_of)
if have b3sum; then b3=$(time_tool b3sum --no-mmap --num-threads 1 "$big"); fi

echo
echo "set: $(find "$set_dir" -type f | wc -l) files, $RUNS runs each, median wall time"
printf '  %-24s %8.3f s\n' "ours, first run" "${med[first]}" "ours, second run" "${med[second]}"
for p in "${peers[@]}"; do printf '  %-24s %8.3f s\n' "$p" "${med[$p]}"; done
echo "  our groups equal the known groups: $groups_ok"
echo
[ -n "${med[jdupes]:-}" ] && echo "  first / jdupes:  $(ratio "${med[first]}" "${med[jdupes]}")   (target at most 1.0)"
echo "  second / first:  $(ratio "${med[second]}" "${med[first]}")   (target at most 0.5)"
if [ -n "${b3:-}" ]; then
  echo "  1 GiB hash: ours ${ours_hash} s, b3sum ${b3} s; b3sum / ours: $(ratio "$b3" "$ours_hash")   (target at least 0.9)"
fi
