# Sourced by run.sh, demo.sh and serve_local.sh: the one Release build folder
# they share, and the port check they make before starting anything.

# The folder all three build in, as an absolute path (the scripts run from
# the repository's root).
release_build=${NETCHECK_RELEASE_BUILD:-build-release}
case $release_build in
  /*) ;;
  *) release_build=$(pwd)/$release_build ;;
esac
release_log=$release_build/build.log

# Configures $release_build (Release, no tests) when it is new or when cmake
# options are given. Output goes to the log; one line on the console.
configure_release() {  # [cmake options...]
  if [ -e "$release_build/CMakeCache.txt" ] && [ $# -eq 0 ]; then
    return 0
  fi
  mkdir -p "$release_build"
  echo "== configuring $release_build (Release; log: $release_log)"
  if ! cmake -S . -B "$release_build" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF \
      "$@" >>"$release_log" 2>&1; then
    tail -n 20 "$release_log" >&2
    echo "configuring $release_build failed; the whole output is in $release_log" >&2
    return 1
  fi
}

# Builds the targets in $release_build: the compiler's output goes to the
# log, the console gets one line, and the log's last lines only on failure.
build_release() {  # TARGET...
  configure_release || return 1
  first=""
  if [ ! -x "$release_build/netcheck-server" ] && [ ! -x "$release_build/netcheck" ]; then
    first=" (the first build takes about 4½ minutes on 2 cores)"
  fi
  echo "== building $*$first; log: $release_log"
  if ! cmake --build "$release_build" -j"$(nproc)" --target "$@" \
      >>"$release_log" 2>&1; then
    tail -n 20 "$release_log" >&2
    echo "building $* failed; the whole output is in $release_log" >&2
    return 1
  fi
}

# Stops with one line on standard error when something on this machine
# already listens on TCP port PORT; WHO names the script that needs it.
require_free_port() {  # WHO PORT
  listener=$(ss -Hltnp "( sport = :$2 )" 2>/dev/null | head -n 1)
  [ -z "$listener" ] && return 0
  owner=$(printf '%s\n' "$listener" | sed -n 's/.*users:(("\([^"]*\)".*/\1/p')
  echo "$1: port $2 is already in use${owner:+ by $owner}; stop it or choose another port" >&2
  exit 1
}
