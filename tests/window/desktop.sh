#!/usr/bin/env bash
# The window's clipboard and file drag under Xvfb: the page scans a small folder and copies a path, which
# xclip must read back from the clipboard; then xdotool drags a row of the list out of the window and lets
# go over the bare root window, where nothing takes the drop.
set -uo pipefail
program=$1

for tool in xvfb-run xclip xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "$0")/lib.sh"
tree="$work/tree"
name='a b 📁.txt'
mkdir -p "$tree/sub"
printf 'one' >"$tree/$name"
printf 'two' >"$tree/sub/two.txt"
# The first-run introduction would cover the list: the page marks it seen and loads again.
export KORVELUND_TEST_PAGE_SCRIPT='
const ROOT = '"'$tree'"', NAME = '"'$name'"';
const ipc = (n, a) => fetch("/ipc/" + n, {method: "POST", body: JSON.stringify(a || {})}).then(r => r.text());
const until = (cond, ms) => new Promise((done) => {
  const end = Date.now() + ms;
  const poll = () => (cond() || Date.now() > end ? done() : setTimeout(poll, 50));
  poll();
});
if (localStorage.getItem("dmk.onboarded") !== "1") {
  localStorage.setItem("dmk.onboarded", "1");
  location.reload();
} else (async () => {
  const d = window.__dmk;
  const started = JSON.parse(await ipc("start_scan", {path: ROOT}));
  console.log("scan " + started.scanId);
  d.set({scanId: started.scanId, progress: null});
  // The last payload may come before the page takes the scan id: the wait is bounded.
  await until(() => d.state().progress?.done === true, 10000);
  d.set({view: "explore", root: ROOT, current: 0, history: [0], histIndex: 0, tick: d.state().tick + 1});
  const id = JSON.parse(await ipc("id_of_path", {path: ROOT + "/" + NAME}));
  console.log("copied " + await ipc("copy_path", {id}));
  const sel = ".list-body .list-row[data-id=\"" + id + "\"]";
  await until(() => document.querySelector(sel), 30000);
  const r = document.querySelector(sel).getBoundingClientRect();
  console.log("row at " + Math.round(r.left + 30) + " " + Math.round(r.top + r.height / 2));
})();'

xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
  program=$0 data=$1 log=$2 out=$3
  "$program" --data-dir "$data" 2>"$log" &
  pid=$!
  for _ in $(seq 1 900); do
    grep -q "\[webview:log\] row at" "$log" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  xclip -o -selection clipboard >"$out/clipboard" 2>"$out/xclip.err"
  read -r x y < <(sed -n "s/.*\[webview:log\] row at \([0-9]*\) \([0-9]*\)$/\1 \2/p" "$log" | tail -1)
  wid=$(xdotool search --name "^科維倫德$" | head -1)
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + x)) $((Y + y)) mousedown 1
  for _ in $(seq 1 10); do xdotool mousemove_relative 3 2; sleep 0.05; done
  # The page asks for the drag and the window takes the pointer: give both time, then leave the window.
  sleep 1.5
  for _ in $(seq 1 10); do xdotool mousemove 2 2; sleep 0.05; done
  sleep 0.3
  xdotool mouseup 1
  for _ in $(seq 1 50); do grep -q "\[drag\]" "$log" && break; sleep 0.1; done
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  exit 0
' "$program" "$data" "$log" "$work"

echo "--- program output"
cat "$log"
echo "--- xclip: $(cat "$work/xclip.err")"

expected=$(printf '%s' "$tree/$name" | sed 's/[\\"]/\\&/g')
check "copy_path answered the path" grep -qF "[webview:log] copied \"$expected\"" "$log"
check "xclip reads the path from the clipboard" test "$(cat "$work/clipboard")" = "$tree/$name"
check "the drag released outside the window ends as cancelled" has_line '^ +[0-9]+ ms \[drag\] 1 item\(s\): Cancel$'
check "no failed drag" bash -c '! grep -q "\[drag\] failed" "$0"' "$log"
exit $fail
