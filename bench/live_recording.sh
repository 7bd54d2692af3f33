#!/usr/bin/env bash
# Live recording figures: the real-time factor of 13 s chunks (base dimensions, 2 threads), and
# the recorder's CPU and memory while recording 48 kHz stereo from a private PulseAudio.
#
#   bench/live_recording.sh [RECORD_SECONDS] [CHUNK_RUNS]   (default 60 and 20)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
runs=${2:-20}
. "$root/bench/common.sh"
bench_build live_chunk_bench recorder_bench make_whisper_model
bench_model
if [ ! -f "$data/live-speech.f32" ]; then
  espeak-ng -s 150 -w "$data/live-speech.wav" "Good morning everyone. Let us start the weekly meeting. The budget for
  the next quarter is still open, and finance asks us to send our estimates by Friday. The release of version two is
  planned for the end of the month; the testing team reports eleven open issues, three of them critical."
  sox "$data/live-speech.wav" -r 16000 -c 1 -b 32 -e float -t raw "$data/live-speech.f32"
fi
"$build/bench/live_chunk_bench" "$model" "$data/live-speech.f32" "$runs"

. "$root/scripts/lib/test-services.sh"
services=$(mktemp -d "${TMPDIR:-/tmp}/kesmira-bench.XXXXXX")
trap 'stop_test_services; rm -rf "$services"' EXIT
start_test_services "$services" 2>/dev/null
APPDATA="$services/app" LOCALAPPDATA="$services/app" "$build/bench/recorder_bench" "$seconds"
