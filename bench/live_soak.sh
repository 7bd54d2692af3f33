#!/usr/bin/env bash
# A long live recording: `kesmira record --source system` on the test PulseAudio while speech with
# pauses plays into its speakers, transcribed with a tiny generated model. Every minute it prints
# the program's resident memory, the CPU the recorder thread, the speech cutter and the
# transcription worker used in that minute (percent of one core), the utterances cut so far, and
# those the worker handled (transcribed or judged silent). At the end it checks that every captured
# sample was accounted for (in an utterance or in a stretch without speech) and the stored
# transcript's time line: segments in order and no overlap.
#
#   bench/live_soak.sh [MINUTES]   (default 30)
#   KESMIRA_SOAK_BIN=path/to/kesmira bench/live_soak.sh 30   (another build of the program)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
minutes=${1:-30}
. "$root/bench/common.sh"
. "$root/scripts/lib/test-services.sh"
bench_program "${KESMIRA_SOAK_BIN:-}"
work=$(mktemp -d)
player=
recorder=
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
  stop_test_services
  rm -rf "$work"
}
trap cleanup EXIT
start_test_services "$work/services" >/dev/null
"$tools/make_whisper_model" "$work/tiny.bin" >/dev/null

# Sentences of a meeting, each its own file, played with pauses of 1 to 8 s between them.
sentences=("Good morning everyone, let us begin the weekly meeting."
           "The budget for the next quarter is still open."
           "Please send your estimates by Friday."
           "The release moves to the second week of March."
           "Sales would like to raise the advertising spend by ten percent."
           "We will hire two more engineers for the test team.")
for i in "${!sentences[@]}"; do espeak-ng -w "$work/s$i.wav" "${sentences[$i]}"; done
(
  RANDOM=7
  while :; do
    for i in "${!sentences[@]}"; do
      paplay -d kesmira_speakers "$work/s$i.wav" 2>/dev/null || exit 0
      sleep $((1 + RANDOM % 8))
    done
  done
) &
player=$!

export HOME="$work/home" XDG_RUNTIME_DIR="$work/services" APP_DEBUG=1
export OLLAMA_HOST=127.0.0.1:9
mkdir -p "$HOME"
"$program" record --source system --model "$work/tiny.bin" --language en --duration $((minutes * 60)) \
  > "$work/record.out" 2> "$work/record.log" &
recorder=$!

clock_ticks=$(getconf CLK_TCK)
thread_ticks() {  # total CPU ticks of the process's threads whose name starts with $1
  local total=0 dir name ticks
  for dir in /proc/"$recorder"/task/*; do
    name=$(cat "$dir/comm" 2>/dev/null) || continue
    [[ $name == "$1"* ]] || continue
    ticks=$(awk '{print $14 + $15}' "$dir/stat" 2>/dev/null) || continue
    total=$((total + ticks))
  done
  echo "$total"
}
cut() { grep -cE 'Utterance [0-9]+: ' "$work/record.log" || true; }
handled() { grep -cE 'Transcribed utterance|Transcription result: \[EMPTY|not transcribed' "$work/record.log" || true; }

printf '%6s %9s %13s %11s %11s %9s %9s %6s\n' minute rss_mb recorder_cpu% cutter_cpu% worker_cpu% cut handled behind
start=$(date +%s)
last_rec=0 last_cut=0 last_work=0 first_rss=
for minute in $(seq "$minutes"); do
  while [ $(( $(date +%s) - start )) -lt $((minute * 60)) ]; do
    kill -0 "$recorder" 2>/dev/null || { echo "the recording ended early:" >&2; tail -5 "$work/record.log" >&2; exit 1; }
    sleep 1
  done
  rss_kb=$(awk '/^VmRSS/{print $2}' /proc/"$recorder"/status)
  rec=$(thread_ticks SoundCardRecord)
  ctr=$(thread_ticks LiveSpeechCutte)
  wrk=$(thread_ticks LiveTranscripti)
  made=$(cut)
  done_utterances=$(handled)
  printf '%6d %9.1f %13.2f %11.2f %11.2f %9d %9d %6d\n' "$minute" "$(echo "$rss_kb / 1024" | bc -l)" \
    "$(echo "($rec - $last_rec) * 100 / $clock_ticks / 60" | bc -l)" \
    "$(echo "($ctr - $last_cut) * 100 / $clock_ticks / 60" | bc -l)" \
    "$(echo "($wrk - $last_work) * 100 / $clock_ticks / 60" | bc -l)" \
    "$made" "$done_utterances" $((made - done_utterances))
  [ "$minute" -eq 5 ] && first_rss=$rss_kb
  last_rec=$rec last_cut=$ctr last_work=$wrk
done
last_rss=$rss_kb
wait "$recorder" || { echo "the recording failed:" >&2; tail -5 "$work/record.log" >&2; exit 1; }
recorder=
id=$(tail -1 "$work/record.out")
echo "utterances handled in all (with the last one, at the stop): $(handled) of $(cut) cut"
summary=$(grep -oE 'samples captured [0-9]+ = [0-9]+ in [0-9]+ utterances \+ [0-9]+ without speech' "$work/record.log" | tail -1)
read -r captured in_utterances without <<< "$(echo "$summary" | awk '{print $3, $5, $10}')"
echo "$summary; unaccounted: $((captured - in_utterances - without))"
[ -n "$first_rss" ] && echo "RSS growth after minute 5: $(echo "($last_rss - $first_rss) / 1024" | bc -l | xargs printf '%.1f') MB"

# The stored time line.
"$program" show "$id" --json > "$work/meeting.json" 2>> "$work/record.log"
python3 - "$work/meeting.json" <<'EOF'
import json, sys
meeting = json.load(open(sys.argv[1]))
segments = meeting.get("transcript_segments") or meeting.get("segments") or []
worst_overlap, last_end = 0.0, 0.0
for s in segments:
    if s["start"] < last_end:
        worst_overlap = max(worst_overlap, last_end - s["start"])
    last_end = max(last_end, s["end"])
starts = [s["start"] for s in segments]
disorder = sum(1 for a, b in zip(starts, starts[1:]) if b < a)
print(f"stored segments: {len(segments)}, out of order: {disorder}, largest overlap: {worst_overlap:.2f} s, "
      f"time line ends at {last_end / 60:.1f} min")
EOF
