# Shared by the window tests (sourced): a private home and data folder removed on exit, test hooks on,
# and the check helpers over the program's stderr in $log.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$work/data"
log="$work/stderr.log"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" TMPDIR="$work"
mkdir -p "$HOME"
export KORVELUND_TEST_HOOKS=1

fail=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}
has_line() { grep -qE "$1" "$log"; }
