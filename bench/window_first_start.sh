#!/usr/bin/env bash
# The desktop window's resident memory after its first start and after a later one, from the same
# empty settings and store: the first start measures the engine's speed and finds out which GPU
# devices can be used, so it is measured once that work is over (IDLE_MS after the main window is
# shown); the later start finds both kept. Runs under Xvfb with the private D-Bus, keyring and
# PulseAudio the tests use; Ollama is absent and its install points at a closed local port.
#
#   bench/window_first_start.sh [IDLE_MS] [ROUNDS]   (default 30000 and 3; goal <= 150 MB both)
#   KESMIRA_WINDOW_BENCH_BIN=build/debug/src/app/kesmira bench/window_first_start.sh
#       (another build: the bench build has no Vulkan module, the debug and release builds have;
#        GGML_VK_VISIBLE_DEVICES=0 there makes Mesa's software driver a device)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
idle_ms=${1:-30000}
rounds=${2:-3}
. "$root/bench/common.sh"
. "$root/scripts/lib/test-services.sh"
if [ -n "${KESMIRA_WINDOW_BENCH_BIN:-}" ]; then
  program=$KESMIRA_WINDOW_BENCH_BIN
else
  bench_build kesmira
  program="$build/src/app/kesmira"
fi
work=$(mktemp -d)
trap 'stop_test_services; rm -rf "$work"' EXIT
start_test_services "$work/services" >/dev/null
export DISPLAY=$KESMIRA_TEST_DISPLAY

# Prints the idle resident memory in MB of one start with the given home.
idle_rss() {
  local report bytes
  report=$(env HOME="$1" XDG_RUNTIME_DIR="$work/services" KESMIRA_GUI_REPORT_AFTER_MS="$idle_ms" \
             KESMIRA_OLLAMA_ARCHIVE_URL=http://127.0.0.1:9/ollama.tgz KESMIRA_OLLAMA_CHECKSUMS_URL=http://127.0.0.1:9/sha256sum.txt \
             "$program" 2>&1 >/dev/null | grep '^shown_at_ns=' || true)
  [ -n "$report" ] || { echo "the window did not report" >&2; return 1; }
  bytes=${report##*rss_bytes=}
  echo "$(( bytes / 1048576 ))"
}

first=() later=()
for i in $(seq "$rounds"); do
  home="$work/home$i"
  mkdir -p "$home"
  first+=("$(idle_rss "$home")")
  later+=("$(idle_rss "$home")")
  echo "round $i: first start ${first[-1]} MB, later start ${later[-1]} MB" >&2
done
echo "first start, idle after ${idle_ms} ms: median $(printf '%s\n' "${first[@]}" | median) MB (goal <= 150)"
echo "later start, idle after ${idle_ms} ms: median $(printf '%s\n' "${later[@]}" | median) MB (goal <= 150)"
