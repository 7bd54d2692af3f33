#!/usr/bin/env bash
# How right the words are: trained Whisper models (fetched from the Hub by the program itself, as a
# user's first run does) on speech with exact transcripts. For each model size:
# - kesmira transcribe at its defaults (language detected, speech detection on) and whisper-cli
#   built from the same whisper.cpp tree with the same model file and the language given;
# - CER for Japanese (NFKC, no blanks or punctuation), CER over the katakana readings (MeCab, so
#   kana/kanji choices do not count) and WER for English (lower case, no punctuation);
# - the real-time factor of each (wall time over audio time).
# With BENCH_LIVE=1 the Japanese clips are also laid end to end with pauses of 0.8–3 s and stretches
# of room noise, played into a private PulseAudio and recorded live with `kesmira record`; that
# programme is scored live against the same programme transcribed as a file.
#
#   bench/accuracy.sh EVALSET_DIR [MODEL ...]     (default models: tiny base small)
# EVALSET_DIR holds MANIFEST.tsv (id lang path duration speaker transcript …) and the clips.
# BENCH_THREADS: threads for both programs (default: the physical cores, as kesmira picks).
# BENCH_CLIPS=1 prints every clip's errors as well.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
evalset=$(cd "${1:?usage: bench/accuracy.sh EVALSET_DIR [MODEL ...]}" && pwd)
shift
models=("$@")
[ ${#models[@]} -gt 0 ] || models=(tiny base small)
. "$root/bench/common.sh"
bench_build -DKESMIRA_WHISPER_CLI=ON kesmira whisper-cli japanese_reading
program="$build/src/app/kesmira"
# Models are fetched once into this folder and kept between runs.
export APPDATA="$data/accuracy-home" LOCALAPPDATA="$data/accuracy-home"
export OLLAMA_HOST=127.0.0.1:9
work=$(mktemp -d)
if [ "${BENCH_LIVE:-0}" = 1 ]; then
  . "$root/scripts/lib/test-services.sh"
  trap 'stop_test_services; rm -rf "$work"' EXIT
  start_test_services "$work/services" >/dev/null
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/services"
  mkdir -p "$HOME"
else
  trap 'rm -rf "$work"' EXIT
fi

python3 - "$root" "$build" "$program" "$evalset" "$work" "${BENCH_THREADS:-0}" "${BENCH_LIVE:-0}" \
  "${BENCH_CLIPS:-0}" "${models[@]}" <<'EOF'
import array, csv, json, os, random, signal, subprocess, sys, time, wave

root, build, program, evalset, work, threads, live, per_clip = sys.argv[1:9]
models = sys.argv[9:]
threads = int(threads)
cli = os.path.join(build, "bin", "whisper-cli")
reading_tool = os.path.join(build, "tools", "japanese_reading")
scorer = os.path.join(root, "bench", "score_transcripts.py")

clips = []
with open(os.path.join(evalset, "MANIFEST.tsv"), encoding="utf-8") as f:
    for row in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE):
        clips.append(row)
audio_s = sum(float(c["duration_s"]) for c in clips)

def readings(lines):
    out = subprocess.run([reading_tool], input="\n".join(l.replace("\n", " ") for l in lines) + "\n",
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return out[:len(lines)]

def score(rows):
    """rows: (id, lang, reference, hypothesis) -> the scorer's lines."""
    ja = [r for r in rows if r[1] == "ja"]
    ref_r = readings([r[2] for r in ja])
    hyp_r = readings([r[3] for r in ja])
    by_id = {r[0]: (a, b) for r, a, b in zip(ja, ref_r, hyp_r)}
    lines = []
    for r in rows:
        fields = [r[0], r[1], r[2].replace("\t", " "), r[3].replace("\t", " ")]
        if r[0] in by_id:
            fields += list(by_id[r[0]])
        lines.append("\t".join(fields))
    args = [scorer] + (["--clips"] if per_clip == "1" else [])
    return subprocess.run(args, input="\n".join(lines) + "\n", capture_output=True, text=True,
                          check=True).stdout.strip().split("\n")

def run(cmd, **kw):
    began = time.time()
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(cmd)}\n{result.stderr[-2000:]}")
    return time.time() - began, result

def model_file(model):
    # The file the program keeps for the model: newest .bin in its cache whose name has the size.
    found = []
    for dirpath, _, names in os.walk(os.environ["LOCALAPPDATA"]):
        for name in names:
            if name.endswith(".bin") and model in name and "speed-test" not in name:
                path = os.path.join(dirpath, name)
                found.append((os.path.getmtime(path), path))
    if not found:
        sys.exit(f"no model file for {model} in the program's cache")
    return max(found)[1]

def kesmira_text(clip, model, extra=()):
    out = os.path.join(work, "k.txt")
    cmd = [program, "transcribe", os.path.join(evalset, clip["path_16k"]), "--model", model, "--format", "text",
           "--output", out, *extra]
    if threads:
        cmd += ["--threads", str(threads)]
    seconds, _ = run(cmd)
    return seconds, open(out, encoding="utf-8").read().strip()

def cli_text(clip, path):
    prefix = os.path.join(work, "c")
    # Its defaults but the language: with timestamps, as kesmira decodes (-nt decodes text alone,
    # which on these short clips alone changes the Japanese CER by a tenth).
    cmd = [cli, "-m", path, "-f", os.path.join(evalset, clip["path_16k"]), "-l", clip["lang"], "-np",
           "-otxt", "-of", prefix]
    if threads:
        cmd += ["-t", str(threads)]
    seconds, _ = run(cmd, cwd=os.path.join(build, "ggml-backends"))
    return seconds, " ".join(open(prefix + ".txt", encoding="utf-8").read().split("\n")).strip()

print(f"clips: {len(clips)} ({audio_s / 60:.1f} min): " +
      ", ".join(f"{sum(1 for c in clips if c['lang'] == l)} {l}" for l in sorted({c['lang'] for c in clips})))
for model in models:
    # The first transcription fetches (and if need be imports) the model.
    run([program, "transcribe", os.path.join(evalset, clips[0]["path_16k"]), "--model", model, "--format", "text"])
    path = model_file(model)
    ours, theirs = [], []
    ours_s = theirs_s = 0.0
    for clip in clips:
        s, text = kesmira_text(clip, model)
        ours_s += s
        ours.append((clip["id"], clip["lang"], clip["transcript"], text))
        s, text = cli_text(clip, path)
        theirs_s += s
        theirs.append((clip["id"], clip["lang"], clip["transcript"], text))
    print(f"== {model} ({os.path.basename(path)}, {os.path.getsize(path) / 1e6:.0f} MB)")
    print(f"kesmira transcribe (defaults): RTF {ours_s / audio_s:.3f}")
    for line in score(ours):
        print("  " + line)
    print(f"whisper-cli (language given):  RTF {theirs_s / audio_s:.3f}")
    for line in score(theirs):
        print("  " + line)

if live != "1":
    sys.exit(0)

# The live programme: the Japanese clips end to end, pauses between them, and room noise.
RATE = 16000
random.seed(5)
ja = [c for c in clips if c["lang"] == "ja"]
stream = array.array("h")
reference = []
def silence(seconds, noise=0):
    for _ in range(int(seconds * RATE)):
        stream.append(int(random.gauss(0, noise)) if noise else 0)
silence(1.0)
for n, clip in enumerate(ja):
    with wave.open(os.path.join(evalset, clip["path_16k"])) as w:
        stream.frombytes(w.readframes(w.getnframes()))
    reference.append(clip["transcript"])
    silence(random.uniform(0.8, 3.0), noise=60 if n % 7 == 3 else 0)
silence(2.0)
programme = os.path.join(work, "programme.wav")
with wave.open(programme, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE); w.writeframes(stream.tobytes())
length_s = len(stream) / RATE
ref_text = "".join(reference)

env = dict(os.environ)
for model in models:
    cmd = [program, "record", "--events", "--source", "system", "--model", model, "--duration",
           str(int(length_s + 90))]
    if threads:
        cmd += ["--threads", str(threads)]
    rec = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)
    first = json.loads(rec.stdout.readline())
    if first.get("event") != "started":
        sys.exit("the recording did not start")
    subprocess.run(["paplay", "-d", "kesmira_speakers", programme], env=env, check=True)
    finals = []
    # Stopping finishes the utterances still to do before the last event.
    rec.send_signal(signal.SIGINT)
    for line in rec.stdout:
        event = json.loads(line)
        if event["event"] == "final":
            finals.append(event.get("text", ""))
    rec.wait()
    live_text = "".join(finals)
    seconds, result = run([program, "transcribe", programme, "--model", model, "--format", "text"])
    file_text = result.stdout.strip()
    print(f"== live against file, {model}, {length_s / 60:.1f} min programme")
    for name, text in (("live (record)", live_text), ("file (transcribe)", file_text)):
        print(f"  {name}: " + "; ".join(score([("programme", "ja", ref_text, text)])))
EOF
