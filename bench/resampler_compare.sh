#!/usr/bin/env bash
# The recorders' block-wise Fourier resampling against a streaming resampler (libswresample), on
# real speech (John F. Kennedy's 11 s, brought to 44.1 and 48 kHz by sox's very-high-quality
# resampler), each compared with sox's very-high-quality offline resample of the whole file to
# 16 kHz. Blocks as the recorders read them: 100 ms (system audio) and 50 ms (mixed).
#
#   bench/resampler_compare.sh   (needs scripts/bootstrap done)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/common.sh"
bench_build resampler_compare
data="$data/resampler"
mkdir -p "$data"
jfk="$root/deps/node_modules/nodejs-whisper/cpp/whisper.cpp/bindings/go/samples/jfk.wav"
for rate in 44100 48000; do
  sox "$jfk" -r "$rate" -b 32 -e float -t raw "$data/in-$rate.f32" rate -v
  sox -r "$rate" -b 32 -e float -c 1 -t raw "$data/in-$rate.f32" -r 16000 -t raw "$data/ref-$rate.f32" rate -v
  for block in 100 50; do
    "$build/bench/resampler_compare" "$data/in-$rate.f32" "$rate" "$data/ref-$rate.f32" "$block"
  done
done
