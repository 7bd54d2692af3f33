#!/usr/bin/env bash
# Peak resident memory of `kesmira transcribe` against the length of the file: a 10-minute file
# and a 3-hour file of the same make (10 s of synthetic speech in every 10 minutes, the rest
# silence), transcribed with speech detection on, as a user's long meeting would be. Prints both
# peaks and their ratio (goal: ≤ 1.3; memory must not grow with the file's length). The model is
# the tiny random-weight one: what grows with the file stands out against a small engine.
#
#   bench/transcribe_memory_vs_length.sh   (needs scripts/bootstrap done)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
threads=${BENCH_THREADS:-$(nproc)}
. "$root/bench/common.sh"
bench_build kesmira make_whisper_model
tiny="$data/tiny-random.bin"
[ -f "$tiny" ] || "$build/tools/make_whisper_model" "$tiny"

unit="$data/unit-10min.wav"
if [ ! -f "$unit" ]; then
  espeak-ng -s 150 -w "$data/unit-speech.wav" \
    "Good morning everyone. The budget for the next quarter is still open. Please send your estimates by Friday."
  sox "$data/unit-speech.wav" -r 16000 -c 1 "$unit" pad 0 "$(echo "600 - $(soxi -D "$data/unit-speech.wav")" | bc -l)"
fi
short="$data/meeting-10min.mp3"
long="$data/meeting-3h.mp3"
[ -f "$short" ] || ffmpeg -nostdin -loglevel error -y -i "$unit" -c:a libmp3lame -b:a 32k "$short"
[ -f "$long" ] || ffmpeg -nostdin -loglevel error -y -stream_loop 17 -i "$unit" -c:a libmp3lame -b:a 32k "$long"

export APPDATA="$data/appdata" LOCALAPPDATA="$data/appdata"
run() {
  wall_and_peak "$build/src/app/kesmira" transcribe "$1" --model "$tiny" --language en \
    --no-temperature-fallback --threads "$threads" --format text --output "$data/memory-out.txt"
}
result=$(run "$short"); read -r short_s short_mb <<<"$result"
result=$(run "$long"); read -r long_s long_mb <<<"$result"
printf 'model: tiny random weights, threads: %s, speech detection on\n' "$threads"
printf '10-minute file: %s s, peak %s MB\n' "$short_s" "$short_mb"
printf '3-hour file:    %s s, peak %s MB\n' "$long_s" "$long_mb"
printf 'ratio 3 h / 10 min peak memory: %.3f (goal: <= 1.3)\n' "$(echo "$long_mb / $short_mb" | bc -l)"
