#!/usr/bin/env bash
# The time the page waits for a scan: from the start_scan request to the final "scan-progress" event,
# through the test host over loopback, against the bare getdents64 + statx loop on the same tree in the
# same run (interleaved). Tree: 10,000 folders x 20 files (bench/walk_bench make ... even).
#   TREE=dir   reuse or build the tree there (default: a private temporary folder, removed afterwards)
#   RUNS=n     timed runs of each (default 5)
#   THREADS=n  threads for the bare loop (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-5}
THREADS=${THREADS:-8}
BENCH=${BENCH:-build/release/bench/walk_bench}
HOST=${HOST:-build/release/tests/host/korvelund-test-host}
if [ ! -x "$BENCH" ] || [ ! -x "$HOST" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target walk_bench korvelund-test-host
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-host-bench-XXXXXX")
host_pid=
trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"' EXIT
TREE=${TREE:-$work}
mkdir -p "$TREE"
tree="$TREE/tree-even-10000-200000-42"
if [ ! -f "$tree.done" ]; then
  rm -rf "$tree"
  echo "building 200000 files in 10000 folders under $tree ..."
  "$BENCH" make "$tree" 10000 200000 42 even
  touch "$tree.done"
fi

"$HOST" --data-dir "$work/data" >"$work/address" 2>"$work/host.log" &
host_pid=$!
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.1; done
address=$(head -n 1 "$work/address")

# One scan through the host: seconds from sending start_scan to reading its final progress event.
scan_once() {
  python3 - "$address" "$tree" <<'EOF'
import http.client, json, sys, time, urllib.parse
url = urllib.parse.urlparse(sys.argv[1])
token = urllib.parse.parse_qs(url.query)["token"][0]
events = http.client.HTTPConnection(url.hostname, url.port)
events.request("GET", "/events", headers={"X-Token": token})
stream = events.getresponse()
stream.readline()  # ": connected"
ipc = http.client.HTTPConnection(url.hostname, url.port)
t0 = time.monotonic()
ipc.request("POST", "/ipc/start_scan", body=json.dumps({"path": sys.argv[2]}), headers={"X-Token": token})
scan_id = json.loads(ipc.getresponse().read())["scanId"]
while True:
    line = stream.readline().decode()
    if line.startswith("data: "):
        e = json.loads(line[6:])
        if e["scanId"] == scan_id and e["done"]:
            print("%.4f" % (time.monotonic() - t0))
            break
EOF
}

source bench/timing.sh
bare_once() { run_s "$BENCH" bare "$tree" "$THREADS"; }

bare_once >/dev/null
scan_once >/dev/null
sleep 1
host_times="" bare_times=""
for _ in $(seq "$RUNS"); do
  bare_times+="$(bare_once) "
  host_times+="$(scan_once) "
  sleep 1  # the follow-up (the save of the scan) runs after the final event
done
bare=$(tr ' ' '\n' <<<"$bare_times" | grep . | median_of)
host=$(tr ' ' '\n' <<<"$host_times" | grep . | median_of)
echo
echo "tree: $(find "$tree" | wc -l) entries, $RUNS interleaved runs each, median wall time"
printf '  %-44s %8.3f s\n' "bare getdents64 + statx loop ($THREADS threads)" "$bare"
printf '  %-44s %8.3f s\n' "start_scan to final progress event (host)" "$host"
echo "  host / bare loop:   $(ratio "$host" "$bare")   (target at most 1.3)"
