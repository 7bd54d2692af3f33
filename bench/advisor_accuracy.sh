#!/usr/bin/env bash
# How well the speed self-test predicts real transcriptions on this machine. `kesmira doctor
# --measure --json` runs the self-test (timed) and prints each model's predicted real-time factor;
# then 60 s of English speech (espeak-ng) is transcribed with random-weight models of the real
# tiny, base and small dimensions, 8-bit like the downloaded files, with the program's own thread
# count and device. Random weights never end a text by themselves, so every 30 s window stops
# after the tokens the prediction assumes for a window of speech (`--max-tokens 120`), decoded once
# at temperature 0 (`--no-temperature-fallback`: random weights fail the fallback's quality checks).
# The measured factor is the whole command's wall time over the audio's length. Each of RUNS rounds
# runs the self-test and then each model once; the medians over the rounds are compared.
#
#   bench/advisor_accuracy.sh [RUNS]     (goals: every prediction within ±25 % of the measurement,
#                                         the self-test itself <= 15 s)
#   KESMIRA_ADVISOR_BIN=path/to/kesmira bench/advisor_accuracy.sh   (another build of the program;
#   the debug build's whisper.cpp and ggml are optimised too, so its figures are close)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
. "$root/bench/common.sh"
bench_program "${KESMIRA_ADVISOR_BIN:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/appdata" LOCALAPPDATA="$work/appdata"

# Sixty seconds of speech: sentences read without long pauses, cut to 60.0 s.
audio="$data/advisor-speech-60s.wav"
if [ ! -f "$audio" ]; then
  espeak-ng -s 160 -w "$work/raw.wav" "$MEETING_TEXT $MEETING_TEXT $MEETING_TEXT"
  sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$audio" trim 0 60
fi
duration=$(soxi -D "$audio")

declare -A shape=([tiny]="--state 384 --heads 6 --layers 4" [base]="--state 512 --heads 8 --layers 6"
                  [small]="--state 768 --heads 12 --layers 12")
for name in tiny base small; do
  # shellcheck disable=SC2086
  [ -f "$data/advisor-$name-q8_0.bin" ] || "$tools/make_whisper_model" "$data/advisor-$name-q8_0.bin" ${shape[$name]} --q8_0
done

# Each round runs the self-test and then one transcription per model, so that a prediction and
# its measurement meet the machine in the same state: a busier minute slows both.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A predicted measured
self_tests=() walls=()
for ((round = 0; round < runs; round++)); do
  start=$(date +%s.%N)
  "$program" doctor --measure --json >"$work/doctor.json" 2>"$work/doctor.err" || true
  end=$(date +%s.%N)
  grep -q "Measured on" "$work/doctor.err" || { cat "$work/doctor.err" >&2; echo "the self-test did not run" >&2; exit 1; }
  self_tests+=("$(sed -n 's/.*Measured on .* in \([0-9.]*\) s\./\1/p' "$work/doctor.err")")
  walls+=("$(echo "$end - $start" | bc -l)")
  detail=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(next(c["detail"] for c in d["checks"] if c["name"]=="speech speed"))' "$work/doctor.json")
  for name in tiny base small; do
    predicted[$name]+="$(sed -n "s/.*[ (]$name \([0-9.]*\)x.*/\1/p" <<<"$detail") "
    seconds=$(wall "$program" transcribe "$audio" --model "$data/advisor-$name-q8_0.bin" --language en \
      --no-temperature-fallback --max-tokens 120 --format text --output "$work/out.txt")
    measured[$name]+="$(echo "$seconds / $duration" | bc -l) "
  done
done

printf 'machine: %s, %s physical-core threads, load average before: %s\n' \
  "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)" "$(grep -o 'with [0-9]* threads' "$work/doctor.err" | tr -dc 0-9)" "$load_before"
printf 'self-test: %s s median (runs: %s; wall time of doctor --measure: %.1f s; goal <= 15 s)\n' \
  "$(printf '%s\n' "${self_tests[@]}" | median)" "${self_tests[*]}" "$(printf '%s\n' "${walls[@]}" | median)"
printf 'advice (last round): %s\n' "$detail"
printf '%-6s %10s %10s %8s  %s\n' model predicted measured error 'rounds (predicted/measured)'
worst=0
for name in tiny base small; do
  read -ra p <<<"${predicted[$name]}"
  read -ra m <<<"${measured[$name]}"
  p_median=$(printf '%s\n' "${p[@]}" | median)
  m_median=$(printf '%s\n' "${m[@]}" | median)
  error=$(echo "($p_median - $m_median) / $m_median * 100" | bc -l)
  pairs=""
  for ((i = 0; i < ${#p[@]}; i++)); do pairs+=$(printf ' %.3f/%.3f' "${p[$i]}" "${m[$i]}"); done
  printf '%-6s %9.3fx %9.3fx %+7.1f%% %s\n' "$name" "$p_median" "$m_median" "$error" "$pairs"
  worst=$(echo "e=$error; if (e < 0) e = -e; if (e > $worst) e else $worst" | bc -l)
done
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'largest error: %.1f %% (goal <= 25 %%)\n' "$worst"
