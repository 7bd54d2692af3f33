# Configures and builds one CMake preset; output goes to standard error.
# Usage: kesmira_build PRESET
kesmira_build() {
  local preset=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ ! -f "$root/build/$preset/build.ninja" ]; then
    cmake --preset "$preset" -S "$root" >&2
  fi
  cmake --build --preset "$preset" --parallel "$(nproc)" >&2
}
