#!/usr/bin/env bash
# Times `kesmira transcribe` against whisper.cpp's own command-line program, built from the same
# source tree, on the same audio (≥ 60 s of synthetic speech) and the same random-weight model with
# the real "base" dimensions. Two comparisons:
# - like for like: the same decoding options (beam 5, English, no temperature fallback, flash
#   attention as the CPU path uses it, the same threads). Goal: ≤ 1.05 in time and peak memory.
# - each at its own defaults: `whisper-cli -m MODEL -f AUDIO -l en` against `kesmira transcribe
#   AUDIO --model MODEL --language en`, each with its own thread count, temperature fallback and
#   attention. Goal: time ≤ 1.00.
# Prints the median wall times, the median peak resident memory of each, and their ratios. Speech
# detection is off here: whisper-cli hears the whole file too.
#
# Two references: whisper-cli as built by default, which reads WAV files with miniaudio, and
# whisper-cli built with its FFmpeg reader (WHISPER_COMMON_FFMPEG), which links Debian's FFmpeg
# libraries (some 23 MB resident once loaded). kesmira reads this file (16 kHz mono WAV) without
# loading FFmpeg, so the first is the like-for-like comparison.
#
#   bench/transcribe_vs_whisper_cli.sh [RUNS]   (default 3; needs scripts/bootstrap done)
# BENCH_THREADS sets the like-for-like thread count (default: all logical processors). BENCH_NO_FA=1
# runs the like-for-like whisper-cli without flash attention (-nfa): against a run without it, that
# measures what flash attention gains on this machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
threads=${BENCH_THREADS:-$(nproc)}
. "$root/bench/common.sh"
bench_build -DKESMIRA_WHISPER_CLI=ON kesmira make_whisper_model whisper-cli
bench_model
# The FFmpeg-reading whisper-cli, from the same source tree and with the same engine options. It is
# one static program, so it is tuned to this processor, as the variant kesmira loads here is.
whisper_source=$(sed -n 's/^KESMIRA_WHISPER_SOURCE:PATH=//p' "$build/CMakeCache.txt")
ffmpeg_build="$build/whisper-cli-ffmpeg"
cmake -S "$whisper_source" -B "$ffmpeg_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DGGML_NATIVE=ON -DGGML_CCACHE=ON \
  -DWHISPER_COMMON_FFMPEG=ON >/dev/null
cmake --build "$ffmpeg_build" --target whisper-cli >/dev/null
audio="$data/speech-70s.wav"
if [ ! -f "$audio" ]; then
  espeak-ng -s 150 -w "$data/raw.wav" "$MEETING_TEXT $MEETING_TEXT"
  sox "$data/raw.wav" -r 16000 -c 1 "$audio"
fi
duration=$(soxi -D "$audio")

kesmira_cmd=("$build/src/app/kesmira" transcribe "$audio" --model "$model" --language en
             --no-temperature-fallback --no-vad --threads "$threads" --format text --output "$data/kesmira.txt")
cli_cmd=("$build/bin/whisper-cli" -m "$model" -f "$audio" -l en -bs 5 -nf -t "$threads" -np
         -otxt -of "$data/whisper-cli")
if [ "${BENCH_NO_FA:-0}" = 1 ]; then cli_cmd+=(-nfa); fi
# At their defaults: nothing but the model, the audio, the language and where the text goes.
kesmira_default_cmd=("$build/src/app/kesmira" transcribe "$audio" --model "$model" --language en --no-vad
                     --format text --output "$data/kesmira-default.txt")
cli_default_cmd=("$build/bin/whisper-cli" -m "$model" -f "$audio" -l en -np -otxt -of "$data/whisper-cli-default")

# It links ggml statically, so it must not run where the loadable backends of the other build lie:
# ggml would load them beside its own copy and crash.
ffmpeg_cli_cmd=(env -C "$data" "$ffmpeg_build/bin/whisper-cli" "${cli_cmd[@]:1}")
ffmpeg_cli_cmd[${#ffmpeg_cli_cmd[@]}-1]="$data/whisper-cli-ffmpeg"

export APPDATA="$data/appdata" LOCALAPPDATA="$data/appdata"
# whisper-cli looks for ggml's backend modules beside itself and in the working folder; kesmira
# finds them where the build put them.
cd "$build/ggml-backends"
ours=(); theirs=(); ours_mb=(); theirs_mb=(); ff=(); ff_mb=(); od=(); od_mb=(); td=(); td_mb=()
for ((i = 0; i < runs; i++)); do
  run=$(wall_and_peak "${kesmira_default_cmd[@]}"); read -r seconds mb <<<"$run"
  od+=("$seconds"); od_mb+=("$mb")
  run=$(wall_and_peak "${cli_default_cmd[@]}"); read -r seconds mb <<<"$run"
  td+=("$seconds"); td_mb+=("$mb")
  run=$(wall_and_peak "${kesmira_cmd[@]}"); read -r seconds mb <<<"$run"
  ours+=("$seconds"); ours_mb+=("$mb")
  run=$(wall_and_peak "${cli_cmd[@]}"); read -r seconds mb <<<"$run"
  theirs+=("$seconds"); theirs_mb+=("$mb")
  run=$(wall_and_peak "${ffmpeg_cli_cmd[@]}"); read -r seconds mb <<<"$run"
  ff+=("$seconds"); ff_mb+=("$mb")
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
ours_mb_median=$(printf '%s\n' "${ours_mb[@]}" | median)
theirs_mb_median=$(printf '%s\n' "${theirs_mb[@]}" | median)
ff_median=$(printf '%s\n' "${ff[@]}" | median)
ff_mb_median=$(printf '%s\n' "${ff_mb[@]}" | median)
od_median=$(printf '%s\n' "${od[@]}" | median)
od_mb_median=$(printf '%s\n' "${od_mb[@]}" | median)
td_median=$(printf '%s\n' "${td[@]}" | median)
td_mb_median=$(printf '%s\n' "${td_mb[@]}" | median)

same="no"
# whisper-cli writes one segment per line; kesmira joins them: compare without white space.
if diff -q <(tr -d ' \n' < "$data/kesmira.txt") <(tr -d ' \n' < "$data/whisper-cli.txt") >/dev/null; then same="yes"; fi
same_default="no"
if diff -q <(tr -d ' \n' < "$data/kesmira-default.txt") <(tr -d ' \n' < "$data/whisper-cli-default.txt") >/dev/null; then
  same_default="yes"
fi

printf 'audio: %.1f s, model: random weights with base dimensions, threads: %s, runs: %s\n' "$duration" "$threads" "$runs"
printf 'like for like (flash attention %s):\n' "$([ "${BENCH_NO_FA:-0}" = 1 ] && echo 'off in whisper-cli' || echo on)"
printf 'kesmira transcribe: %s s, peak %s MB (runs: %s)\n' "$ours_median" "$ours_mb_median" "${ours[*]}"
printf 'whisper-cli:        %s s, peak %s MB (runs: %s)\n' "$theirs_median" "$theirs_mb_median" "${theirs[*]}"
printf 'whisper-cli+FFmpeg: %s s, peak %s MB (runs: %s)\n' "$ff_median" "$ff_mb_median" "${ff[*]}"
printf 'same transcript: %s\n' "$same"
printf 'ratio kesmira / whisper-cli: time %.3f, peak memory %.3f\n' "$(echo "$ours_median / $theirs_median" | bc -l)" \
  "$(echo "$ours_mb_median / $theirs_mb_median" | bc -l)"
printf 'ratio kesmira / whisper-cli+FFmpeg: time %.3f, peak memory %.3f\n' "$(echo "$ours_median / $ff_median" | bc -l)" \
  "$(echo "$ours_mb_median / $ff_mb_median" | bc -l)"
printf 'at their defaults:\n'
printf 'kesmira transcribe: %s s, peak %s MB (runs: %s)\n' "$od_median" "$od_mb_median" "${od[*]}"
printf 'whisper-cli:        %s s, peak %s MB (runs: %s)\n' "$td_median" "$td_mb_median" "${td[*]}"
printf 'same transcript: %s\n' "$same_default"
printf 'ratio kesmira / whisper-cli at defaults: time %.3f, peak memory %.3f\n' "$(echo "$od_median / $td_median" | bc -l)" \
  "$(echo "$od_mb_median / $td_mb_median" | bc -l)"
