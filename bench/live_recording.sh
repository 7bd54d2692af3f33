#!/usr/bin/env bash
# Live recording figures: the real-time factor of 13 s chunks (base dimensions, 2 threads), and
# the recorder's CPU and memory while recording 48 kHz stereo from a private PulseAudio.
#
#   bench/live_recording.sh [RECORD_SECONDS] [CHUNK_RUNS]   (default 60 and 20)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
runs=${2:-20}
build="$root/build/bench"
data="$build/bench-data"
mkdir -p "$data"
cmake --preset bench -S "$root" >/dev/null
cmake --build --preset bench --target live_chunk_bench recorder_bench make_whisper_model >/dev/null

model="$data/base-random.bin"
[ -f "$model" ] || "$build/tools/make_whisper_model" "$model" --state 512 --heads 8 --layers 6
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
