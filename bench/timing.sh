# Wall-time helpers shared by the comparison scripts (sourced; RUNS must be set).

# Wall time of one run in seconds.
run_s() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}

median_of() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Median wall time of RUNS runs after one warm-up run.
time_tool() {
  "$@" >/dev/null 2>&1 || true
  for _ in $(seq "$RUNS"); do run_s "$@"; done | median_of
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
have() { command -v "$1" >/dev/null 2>&1; }
