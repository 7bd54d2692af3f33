#!/usr/bin/env bash
# Where the time of a stored meeting goes: 10 minutes of generated two-voice speech (espeak-ng, a
# male and a female voice taking turns) through
#   1. `kesmira transcribe` (decode, speech detection, transcription),
#   2. the same with --diarize (+ speaker diarization in its worker),
#   3. `kesmira transcribe --save --diarize` (+ copy into the records folder, title and category
#      from the language model, the store).
# The Whisper model has random weights with the real "base" dimensions. The diarization models are
# the tiny generated test models (the real ones are downloads), so step 2 measures the worker,
# the decoding hand-over and the clustering rather than the real networks. The language model is a
# closed port, so step 3 measures the attempt, not a model's answer.
#
#   bench/pipeline_end_to_end.sh [RUNS]   (default 1; needs scripts/bootstrap done)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-1}
threads=${BENCH_THREADS:-$(nproc)}
build="$root/build/bench"
data="$build/bench-data"
mkdir -p "$data"

cmake --preset bench -S "$root" >/dev/null
cmake --build --preset bench --target kesmira make_whisper_model >/dev/null

model="$data/base-random.bin"
[ -f "$model" ] || "$build/tools/make_whisper_model" "$model" --state 512 --heads 8 --layers 6
audio="$data/two-voices-10min.wav"
if [ ! -f "$audio" ]; then
  a="Good morning. The budget for the next quarter is still open, and finance asks for our estimates by Friday."
  b="Thank you. The release is planned for the end of the month, and the testing team reports eleven open issues."
  parts=()
  for i in $(seq 1 40); do
    espeak-ng -v en+m3 -s 150 -w "$data/turn-a-$i.wav" "$a"
    espeak-ng -v en+f3 -s 150 -w "$data/turn-b-$i.wav" "$b"
    parts+=("$data/turn-a-$i.wav" "$data/turn-b-$i.wav")
  done
  sox "${parts[@]}" -r 16000 -c 1 "$data/two-voices-raw.wav"
  sox "$data/two-voices-raw.wav" "$audio" trim 0 600
  rm -f "$data"/turn-*.wav "$data/two-voices-raw.wav"
fi
duration=$(soxi -D "$audio")

home="$data/e2e-home"
rm -rf "$home"
mkdir -p "$home/local/Kesmira/models"
/usr/bin/python3 "$root/tools/make_diarization_models.py" "$home/local/Kesmira/models"
export APPDATA="$home/roaming" LOCALAPPDATA="$home/local" HOME="$home" KESMIRA_MODEL_RELEASES_URL=http://127.0.0.1:9
"$build/src/app/kesmira" config set providers.ollama_local.base_url http://127.0.0.1:9 >/dev/null

base=("$build/src/app/kesmira" transcribe "$audio" --model "$model" --language en --no-temperature-fallback
      --threads "$threads")
wall() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

t1=(); t2=(); t3=()
for ((i = 0; i < runs; i++)); do
  t1+=("$(wall "${base[@]}")")
  t2+=("$(wall "${base[@]}" --diarize)")
  t3+=("$(wall "${base[@]}" --diarize --save)")
done
m1=$(printf '%s\n' "${t1[@]}" | median)
m2=$(printf '%s\n' "${t2[@]}" | median)
m3=$(printf '%s\n' "${t3[@]}" | median)

printf 'audio: %.1f s of two voices, threads: %s, runs: %s\n' "$duration" "$threads" "$runs"
printf 'transcribe alone:            %8.2f s\n' "$m1"
printf 'transcribe --diarize:        %8.2f s  (diarization: %.2f s)\n' "$m2" "$(echo "$m2 - $m1" | bc -l)"
printf 'transcribe --diarize --save: %8.2f s  (copy, title, category, store: %.2f s)\n' "$m3" "$(echo "$m3 - $m2" | bc -l)"
printf 'whole pipeline / transcribe alone: %.3f\n' "$(echo "$m3 / $m1" | bc -l)"
