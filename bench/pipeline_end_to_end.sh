#!/usr/bin/env bash
# Where the time of a stored meeting goes: 10 minutes of generated two-voice speech (espeak-ng, a
# male and a female voice taking turns) through `kesmira transcribe` alone and through
# `kesmira transcribe --save --diarize` (decode, speech detection, transcription, diarization in its
# worker, copy into the records folder, title and category, the store), with the stored run's
# stages read off its log.
# The Whisper model has random weights with the real "base" dimensions. The diarization models are
# the tiny generated test models (the real ones are downloads), so the diarization stage measures
# the worker, the hand-over of the samples and the clustering rather than the real networks. The
# language model is a closed port, so the title stage measures the attempt, not a model's answer.
#
#   bench/pipeline_end_to_end.sh [RUNS]   (default 1; needs scripts/bootstrap done)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-1}
threads=${BENCH_THREADS:-$(nproc)}
. "$root/bench/common.sh"
bench_build kesmira make_whisper_model
bench_model
audio="$data/two-voices-10min.wav"
if [ ! -f "$audio" ]; then
  a="Good morning. The budget for the next quarter is still open, and finance asks for our estimates by Friday."
  b="Thank you. The release is planned for the end of the month, and the testing team reports eleven open issues."
  parts=()
  for i in $(seq 1 50); do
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

t1=(); t3=()
for ((i = 0; i < runs; i++)); do
  t1+=("$(wall "${base[@]}")")
  t3+=("$(wall "${base[@]}" --diarize --save)")
done
m1=$(printf '%s\n' "${t1[@]}" | median)
m3=$(printf '%s\n' "${t3[@]}" | median)

printf 'audio: %.1f s of two voices, threads: %s, runs: %s\n' "$duration" "$threads" "$runs"
printf 'transcribe alone:            %8.2f s (runs: %s)\n' "$m1" "${t1[*]}"
printf 'transcribe --diarize --save: %8.2f s (runs: %s)\n' "$m3" "${t3[*]}"
printf 'whole pipeline / transcribe alone: %.3f\n' "$(echo "$m3 / $m1" | bc -l)"
# Where the last stored run spent its time, from its log's timestamps.
log=$(ls -t "$home"/roaming/Kesmira/logs/app_*.json | head -1)
python3 - "$log" <<'PY'
import json, sys, datetime
marks = [("Loading Whisper model", "start"), ("SUCCESSFULLY LOADED", "model load"),
         ("speech regions", "decode + speech detection"), ("Running speaker diarization", "transcription"),
         ("Diarization complete", "diarization (worker, models, clustering)"),
         ("Saving to history", "copy, title, category")]
times = {}
for line in open(sys.argv[1], encoding="utf-8"):
    text = json.loads(line)["text"]
    for needle, name in marks:
        if needle in text and name not in times:
            times[name] = datetime.datetime.strptime(text[:23], "%Y-%m-%d %H:%M:%S.%f")
previous = None
for _, name in marks:
    if name in times and previous is not None:
        print(f"  {name:42s} {(times[name] - previous).total_seconds():8.2f} s")
    if name in times:
        previous = times[name]
PY
