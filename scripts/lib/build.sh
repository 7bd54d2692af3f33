# Configures and builds one CMake preset; output goes to standard error.
# Usage: kesmira_build PRESET [BUILD ARGS...]   (from any working directory)
kesmira_build() {
  local preset=$1 root
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  (
    cd "$root" || exit 1
    # Paths relative to the checkout in the compiler cache, so another clone of the same sources
    # (a CI run, a second work tree) reuses what was compiled before.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    if [ ! -f "build/$preset/build.ninja" ]; then
      cmake --preset "$preset" >&2 || exit 1
    fi
    # An up-to-date tree builds silently.
    cmake --build --preset "$preset" --parallel "$(nproc)" "$@" 2>&1 | { grep -v '^ninja: no work to do\.$' || true; } >&2
    exit "${PIPESTATUS[0]}"
  )
}
