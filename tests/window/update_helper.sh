#!/usr/bin/env bash
# The update-helper mode ends at once with code 0, writes nothing at all and opens no window. The
# target is a copy of the program: without a downloaded file nothing is installed or started.
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" TMPDIR="$work"
unset DISPLAY WAYLAND_DISPLAY
cp "$program" "$work/target"
timeout 20 "$program" --korvelund-update-helper "$work/setup" "$work/target" -- --scan / 2>"$work/err"
rc=$?
cat "$work/err"
fail=0
[ $rc -eq 0 ] && echo "ok: exit code 0" || { echo "FAIL: exit code $rc"; fail=1; }
[ -s "$work/err" ] && { echo "FAIL: diagnostic output written"; fail=1; } || echo "ok: nothing written"
cmp -s "$program" "$work/target" && echo "ok: target unchanged" || { echo "FAIL: target changed"; fail=1; }
[ -e "$work/korvelund-$(id -u)" ] && { echo "FAIL: start-up steps ran"; fail=1; } || echo "ok: no clean-up step ran"
exit $fail
