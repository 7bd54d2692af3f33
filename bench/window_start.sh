#!/usr/bin/env bash
# The desktop window's start: from process start to the main window shown, and the resident
# memory once it has sat idle, each the median of RUNS runs under Xvfb (with the private D-Bus,
# keyring and PulseAudio the tests use). Every run starts from empty settings and store; the
# background setup finds no Ollama and its install is pointed at a closed local port, so no run
# downloads anything.
#
#   bench/window_start.sh [RUNS] [IDLE_MS]   (default 5 and 3000)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
idle_ms=${2:-3000}
. "$root/bench/common.sh"
. "$root/scripts/lib/test-services.sh"
bench_build kesmira
work=$(mktemp -d)
trap 'stop_test_services; rm -rf "$work"' EXIT
start_test_services "$work/services" >/dev/null
export DISPLAY=$KESMIRA_TEST_DISPLAY

starts=() rss=()
for i in $(seq "$runs"); do
  home="$work/home$i"
  mkdir -p "$home"
  before=$(date +%s%N)
  report=$(env HOME="$home" XDG_RUNTIME_DIR="$work/services" KESMIRA_GUI_REPORT_AFTER_MS="$idle_ms" \
             KESMIRA_OLLAMA_ARCHIVE_URL=http://127.0.0.1:9/ollama.tgz KESMIRA_OLLAMA_CHECKSUMS_URL=http://127.0.0.1:9/sha256sum.txt \
             "$build/src/app/kesmira" 2>&1 >/dev/null | grep '^shown_at_ns=' || true)
  [ -n "$report" ] || { echo "run $i: the window did not report" >&2; exit 1; }
  shown=${report#shown_at_ns=}; shown=${shown%% *}
  bytes=${report##*rss_bytes=}
  starts+=("$(( (shown - before) / 1000000 ))")
  rss+=("$(( bytes / 1048576 ))")
  echo "run $i: shown after ${starts[-1]} ms, idle RSS ${rss[-1]} MB" >&2
done
echo "start to main window: median $(printf '%s\n' "${starts[@]}" | median) ms (goal <= 1000)"
echo "idle resident memory: median $(printf '%s\n' "${rss[@]}" | median) MB (goal <= 150)"
