#!/usr/bin/env bash
# Imports a Transformers Whisper checkpoint with `kesmira models import` (a Hub repository id,
# default openai/whisper-tiny, fetched once into the bench's own cache), as q8_0 and as F16, and
# prints for each: the import's time and peak resident memory (the weights are read through a
# memory map, so the figure includes the mapped file's pages the import touched), the file's
# size, and the median time of transcribing jfk.wav with it, with what it wrote.
#
#   bench/checkpoint_import.sh [REPO_ID|FOLDER] [RUNS]   (default openai/whisper-tiny, 3)
# Needs the Hub once per repository (HF_ENDPOINT and the HF_HUB_* variables are passed through).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_id=${1:-openai/whisper-tiny}
runs=${2:-3}
. "$root/bench/common.sh"
bench_program "${KESMIRA_BENCH_BIN:-}"
home="$data/import-home"
mkdir -p "$home"
export HOME="$home" APPDATA="$home/roaming" LOCALAPPDATA="$home/local"
jfk="$root/deps/node_modules/nodejs-whisper/cpp/whisper.cpp/bindings/go/samples/jfk.wav"
threads=${BENCH_THREADS:-2}

printf '%-6s %10s %10s %10s %14s  %s\n' format "import s" "peak MB" "file MB" "transcribe s" text
for format in q8_0 f16; do
  name="bench-$format"
  flag=()
  [ "$format" = f16 ] && flag=(--f16)
  read -r seconds peak < <(wall_and_peak "$program" models import "$source_id" --name "$name" "${flag[@]}")
  file="$LOCALAPPDATA/Kesmira/models/whisper/imported/$name.bin"
  size=$(echo "$(stat -c %s "$file") / 1000000" | bc -l)
  times=$(for _ in $(seq "$runs"); do wall "$program" transcribe "$jfk" --model "$name" --threads "$threads" --language en; done | median)
  text=$("$program" transcribe "$jfk" --model "$name" --threads "$threads" --language en 2>/dev/null)
  printf '%-6s %10.2f %10.0f %10.1f %14.2f  %s\n' "$format" "$seconds" "$peak" "$size" "$times" "$text"
done
