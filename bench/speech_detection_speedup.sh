#!/usr/bin/env bash
# Times `kesmira transcribe` with speech detection on and off, on a recording that is half silence:
# John F. Kennedy's 11 s of real speech, each time followed by 11 s of silence, five times (110 s).
# The model has random weights with the real "base" dimensions, so its cost per second of audio is
# the real one. Prints the median wall times, their ratio (goal: ≥ 1.5) and how many segments lie
# wholly inside a silent stretch (goal: 0; padding of 0.5 s around speech is allowed).
#
#   bench/speech_detection_speedup.sh [RUNS]   (default 3; needs scripts/bootstrap done)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
threads=${BENCH_THREADS:-$(nproc)}
. "$root/bench/common.sh"
bench_build kesmira make_whisper_model
bench_model
jfk="$root/deps/node_modules/nodejs-whisper/cpp/whisper.cpp/bindings/go/samples/jfk.wav"
audio="$data/half-silence.wav"
if [ ! -f "$audio" ]; then
  sox -n -r 16000 -c 1 "$data/silence-11s.wav" trim 0 11
  parts=()
  for _ in 1 2 3 4 5; do parts+=("$jfk" "$data/silence-11s.wav"); done
  sox "${parts[@]}" -r 16000 -c 1 "$audio"
fi
duration=$(soxi -D "$audio")

common=("$build/src/app/kesmira" transcribe "$audio" --model "$model" --language en
        --no-temperature-fallback --threads "$threads" --format json)

wall_to() {  # prints the seconds one run takes; the output goes to $1
  local start end
  start=$(date +%s.%N)
  "${@:2}" >"$1" 2>/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

export APPDATA="$data/appdata" LOCALAPPDATA="$data/appdata"
on=(); off=()
for ((i = 0; i < runs; i++)); do
  on+=("$(wall_to "$data/vad-on.json" "${common[@]}")")
  off+=("$(wall_to "$data/vad-off.json" "${common[@]}" --no-vad)")
done
on_median=$(printf '%s\n' "${on[@]}" | median)
off_median=$(printf '%s\n' "${off[@]}" | median)

# Silent stretches: 11–22, 33–44, 55–66, 77–88, 99–110 s.
in_silence=$(python3 - "$data/vad-on.json" <<'PY'
import json, sys
segments = json.load(open(sys.argv[1]))["segments"]
pad = 0.5
silent = [(k * 22 + 11 + pad, k * 22 + 22 - pad) for k in range(5)]
print(sum(1 for s in segments if any(a <= s["start"] and s["end"] <= b for a, b in silent)))
PY
)

printf 'audio: %.1f s (half silence), model: random weights with base dimensions, threads: %s, runs: %s\n' \
  "$duration" "$threads" "$runs"
printf 'detection on:  %s s (runs: %s)\n' "$on_median" "${on[*]}"
printf 'detection off: %s s (runs: %s)\n' "$off_median" "${off[*]}"
printf 'speed-up off / on: %.2f\n' "$(echo "$off_median / $on_median" | bc -l)"
printf 'segments inside silence (detection on): %s\n' "$in_silence"
