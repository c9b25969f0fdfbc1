# Sourced by the build checks (check_macos_build.sh, check_windows_build.sh):
# each check says ok or FAILED on a line of its own, and the check ends by
# counting the failures.

failures=0

ok() { echo "  ok: $*"; }

bad() {
  echo "  FAILED: $*"
  failures=$((failures + 1))
}

# finish_checks NAME: exits 1 after saying how many checks failed, else says
# they all passed.
finish_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$1: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}
