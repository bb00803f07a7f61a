#!/usr/bin/env bash
# Starts the program in a virtual screen with a temporary data folder, waits for the page to load,
# takes a screenshot and checks the window against the size rule; `about` is called from the page
# and must come back through the page's console forwarding; a body over the cap is refused.
set -uo pipefail
program=$1 screen=$2 shot=$3
width=${screen%x*} height=${screen#*x}

for tool in xvfb-run import convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "$0")/lib.sh"
# The page asks for `about`, tries a window service outside the allowed ones, switches its theme, zooms,
# tries to close the window and to leave the app scheme; it must still be there afterwards.
export KORVELUND_TEST_PAGE_SCRIPT='
const post = (p) => fetch(p, {method: "POST", body: "{}"});
const shell = (p, b) => fetch(p, {method: "POST", body: JSON.stringify(b)});
const wait = () => new Promise(r => setTimeout(r, 300));
// Resolves once cond() holds or after 5 s; the web view takes the new colour scheme asynchronously.
const until = (cond) => new Promise((done) => {
  const end = Date.now() + 5000;
  const poll = () => (cond() || Date.now() > end ? done() : setTimeout(poll, 50));
  poll();
});
let before = 0, sawDark = false;
// The page sets the window theme from its own preference (and follows the scheme of the system while that
// is "system"), so the theme is changed through the store of the page, and the change event is watched.
const scheme = matchMedia("(prefers-color-scheme: dark)");
scheme.addEventListener("change", (e) => { if (e.matches) sawDark = true; });
post("/shell/close").then(r => console.log("shell close " + r.status))
  .then(() => post("/ipc/about")).then(r => r.text()).then(t => console.log("about reply " + t))
  .then(() => fetch("/ipc/about", {method: "POST", body: "x".repeat(5 << 20)}))
  .then(r => r.text().then(t => console.log("big body " + r.status + " " + t)))
  .then(() => window.__dmk.set({themePref: "dark"})).then(() => until(() => sawDark))
  .then(() => console.log("theme dark " + sawDark))
  .then(() => window.__dmk.set({themePref: "system"})).then(() => until(() => !scheme.matches))
  .then(() => console.log("theme system " + scheme.matches))
  .then(() => { before = innerWidth; return shell("/shell/set_zoom", {factor: 2}); }).then(wait)
  .then(() => console.log("zoom 2 " + (Math.abs(innerWidth * 2 - before) <= 2)))
  .then(() => shell("/shell/set_zoom", {factor: 1}))
  .then(() => { window.close(); location.href = "https://example.invalid/"; })
  .then(wait)
  .then(() => console.log("still on " + location.protocol));'

xvfb-run -a -s "-screen 0 ${screen}x24 -nolisten tcp" bash -c '
  "$0" --data-dir "$1" 2>"$2" &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "\[webview:log\] still on" "$2" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.5
  import -window root "$3"
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  exit 0
' "$program" "$data" "$log" "$shot"

echo "--- program output"
cat "$log"
echo "---"

# The window size rule: 85 % of the work area (the whole screen here, no panels), 960x600 at least
# unless the screen is smaller, 2400x1500 at most.
want=$(awk -v w="$width" -v h="$height" 'function fit(l, lo, hi) { v = 0.85 * l; m = (l < lo ? l : lo);
  if (m > v) v = m; if (v > hi) v = hi; return v }
  BEGIN { printf "%.0fx%.0f", fit(w, 960, 2400), fit(h, 600, 1500) }')

check "start-up lines in order" awk '
  /\[startup\] main entered/ && !a {a=NR} /\[data\] / && !d {d=NR} /\[startup\] builder/ {b=NR}
  /\[startup\] built/ {c=NR} /\[startup\] setup/ {s=NR} /\[startup\] window shown/ {w=NR}
  /\[startup\] page load Finished/ {f=NR}
  END { exit !(a && a<d && d<b && b<c && c<s && s<w && w<f) }' "$log"
check "data folder line names the --data-dir folder" has_line "^ +[0-9]+ ms \[data\] $data\$"
check "window line for a ${screen} work area" \
  has_line "\[window\] work area ${width}x${height} \(scale 1.00\) -> window ${want} logical"
check "page load Finished" has_line "^ +[0-9]+ ms \[startup\] page load Finished$"
check "about answered through /ipc/about and logged by the page" \
  has_line "\[webview:log\] about reply \{\"name\":\"科維倫德\",\"nameEn\":\"Korvelund\",\"version\":\"[0-9.]+\",\"buildDate\":\"2026-11-02\",\"dataDir\":\"$data\"\}"
check "a body over the cap is refused while it is read" \
  has_line "\[webview:log\] big body 400 invalid args for command \`about\`: the body is more than 4194304 bytes$"
check "window services outside the list are refused" has_line "\[webview:log\] shell close 404$"
check "the page stays on the app scheme and the window stays open" has_line "\[webview:log\] still on app:$"
check "window theme reaches the page's colour scheme" has_line "\[webview:log\] theme dark true$"
check "theme back to the system's" has_line "\[webview:log\] theme system false$"
check "zoom factor applied to the web view" has_line "\[webview:log\] zoom 2 true$"
check "web view data inside the data folder" test -d "$data/webview"

if [ -f "$shot" ]; then
  # Without a window manager the window is the only thing on the black root: its box is what is not black.
  box=$(convert "$shot" -fuzz 0% -trim -format '%wx%h%X%Y' info: 2>/dev/null)
  size=${box%%+*}
  w=${want%x*} h=${want#*x}
  cx=$(( (width - w) / 2 )) cy=$(( (height - h) / 2 ))
  echo "screenshot $shot: window box $box, expected ${want}+${cx}+${cy}"
  check "window on screen is ${want}" test "$size" = "$want"
  check "window centred" test "$box" = "${want}+${cx}+${cy}"
else
  check "screenshot taken" false
fi
exit $fail
