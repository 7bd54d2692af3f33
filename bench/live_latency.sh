#!/usr/bin/env bash
# How soon live text follows speech. `kesmira record --events` (release build) records what a
# headless PulseAudio plays: 40 espeak-ng sentences, Japanese and English, with pauses of 0.2 to
# 3 s, and three 20 s stretches of speech without a pause. The model has random weights with the
# "base" dimensions, runs on 2 threads, and is bounded: random weights never end a text by
# themselves, so every decode stops after 24 tokens as one segment (`--max-tokens 24`), once at
# temperature 0 (`--no-temperature-fallback`: random weights fail every quality check the
# fallback makes, which would decode each clip five more times).
#
# The latency of a sentence runs from the moment its last sample is captured to the first event
# whose audio span covers that moment. Prints p50/p95 of it for the first text (provisional or
# final) and for the final text, the largest backlog, the CPU per second of speech, and the sample
# accounting (captured = utterances + non-speech).
#
#   bench/live_latency.sh            (goals: first p95 <= 3.0 s, final p95 <= 5.0 s,
#                                     finals' CPU <= 0.35 s per s of speech, 0 samples unaccounted)
#   KESMIRA_LATENCY_BIN=path/to/kesmira bench/live_latency.sh   (another build of the program; the
#   debug build's whisper.cpp and ggml are optimised too, so its figures are close)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/common.sh"
. "$root/scripts/lib/test-services.sh"
bench_program "${KESMIRA_LATENCY_BIN:-}"
[ -f "$model" ] || "$tools/make_whisper_model" "$model" --state 512 --heads 8 --layers 6
work=$(mktemp -d)
cleanup() {
  stop_test_services
  rm -rf "$work"
}
trap cleanup EXIT
start_test_services "$work/services" >/dev/null
export HOME="$work/home" XDG_RUNTIME_DIR="$work/services"
export OLLAMA_HOST=127.0.0.1:9
mkdir -p "$HOME"

python3 - "$program" "$model" "$work" <<'EOF'
import array, json, os, random, signal, subprocess, sys, threading, time, wave

program, model, work = sys.argv[1:4]
RATE = 16000
random.seed(11)

english = [
    "Good morning everyone, let us begin the weekly meeting.",
    "The budget for the next quarter is still open.",
    "Please send your estimates by Friday.",
    "The release moves to the second week of March.",
    "Sales would like to raise the advertising spend by ten percent.",
    "We will hire two more engineers for the test team.",
    "The customer in Osaka asked for a second demonstration.",
    "Our servers were down for twenty minutes on Tuesday night.",
    "Let us move on to the next item on the agenda.",
    "I will write the minutes and share them this afternoon.",
    "The design review is planned for next Thursday.",
    "Does anyone have a question about the schedule?",
    "The new office opens in April.",
    "Thank you, that is all for today.",
]
japanese = [
    "おはようございます。会議を始めます。",
    "来期の予算はまだ決まっていません。",
    "見積もりを金曜日までに送ってください。",
    "リリースは三月の第二週に移ります。",
    "営業部は広告費を一割増やしたいそうです。",
    "テストチームに技術者を二人採用します。",
    "大阪のお客様からもう一度デモをしてほしいと言われました。",
    "火曜日の夜にサーバーが二十分止まりました。",
    "次の議題に移りましょう。",
    "議事録は今日の午後に共有します。",
    "設計レビューは来週の木曜日です。",
    "日程について質問はありますか。",
    "新しい事務所は四月に開きます。",
]

def speak(text, voice, n):
    path = os.path.join(work, f"s{n}.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", path, text], check=True)
    out = os.path.join(work, f"s{n}-16k.raw")
    subprocess.run(["sox", path, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", out],
                   check=True)
    samples = array.array("h", open(out, "rb").read())
    loud = [i for i, v in enumerate(samples) if abs(v) > 300]
    return samples[loud[0]:loud[-1] + 1] if loud else samples

clips = []
n = 0
for i in range(44):
    text, voice = (english[i % len(english)], "en") if i % 2 == 0 else (japanese[i % len(japanese)], "ja")
    clips.append(speak(text, voice, n)); n += 1
stream = array.array("h", [0] * RATE)  # a second of silence first
ends = []       # where each sentence ends, in seconds of the played file
speech_s = 0.0
def add_speech(samples):
    global speech_s
    stream.extend(samples)
    ends.append(len(stream) / RATE)
    speech_s += len(samples) / RATE
def add_pause(seconds):
    stream.extend([0] * int(seconds * RATE))
stretch_at = {10, 24, 38}
for i, clip in enumerate(clips):
    if i in stretch_at:
        # Twenty seconds of speech without a pause: sentences joined end to end.
        made = 0.0
        j = 0
        while made < 20.0:
            piece = clips[(i + j) % len(clips)]
            add_speech(piece)
            made += len(piece) / RATE
            j += 1
        add_pause(random.uniform(0.2, 3.0))
    add_speech(clip)
    add_pause(random.uniform(0.2, 3.0))
add_pause(2.0)
played = os.path.join(work, "played.wav")
with wave.open(played, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE); w.writeframes(stream.tobytes())
length_s = len(stream) / RATE

env = dict(os.environ)
record = subprocess.Popen([program, "record", "--events", "--source", "system", "--model", model, "--language", "ja",
                           "--threads", "2", "--max-tokens", "24", "--no-temperature-fallback",
                           "--duration", str(int(length_s + 60))],
                          stdout=subprocess.PIPE, stderr=open(os.path.join(work, "record.log"), "w"), text=True,
                          bufsize=1, env=env)
events = []
def read_event():
    line = record.stdout.readline()
    if not line:
        return None
    event = json.loads(line)
    event["arrived"] = time.time()
    events.append(event)
    return event
started = read_event()
if not started or started["event"] != "started":
    sys.exit("the recording did not start; see the log")
capture_began = started["capture_began"]

def cpu_ticks(prefix=None):
    total = 0
    for task in os.listdir(f"/proc/{record.pid}/task"):
        try:
            name = open(f"/proc/{record.pid}/task/{task}/comm").read().strip()
            fields = open(f"/proc/{record.pid}/task/{task}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if prefix is None or name.startswith(prefix):
            total += int(fields[11]) + int(fields[12])
    return total
ticks = os.sysconf("SC_CLK_TCK")
cpu_before = cpu_ticks()

player_start = time.time()
player = subprocess.Popen(["paplay", "-d", "kesmira_speakers", played])
def reader():
    while read_event():
        pass
thread = threading.Thread(target=reader)
thread.start()
player.wait()
# Then wait until the text has caught up with the end of the played audio (or 60 s).
deadline = time.time() + 60
last_end_stream = player_start + ends[-1] - capture_began
while time.time() < deadline:
    finals = [e for e in events if e["event"] == "final"]
    if finals and finals[-1]["audio_end"] >= last_end_stream - 0.05:
        break
    time.sleep(0.2)
cpu_total = (cpu_ticks() - cpu_before) / ticks
record.send_signal(signal.SIGINT)
thread.join()
record.wait()
stopped = events[-1] if events and events[-1]["event"] == "stopped" else {}

def latency(kinds):
    found = []
    for end in ends:
        wall_end = player_start + end
        at = wall_end - capture_began
        covering = [e for e in events if e["event"] in kinds and e["audio_start"] <= at + 0.05 and e["audio_end"] >= at - 0.05]
        if covering:
            found.append(min(e["wall_time"] for e in covering) - wall_end)
    return found
def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))] if values else float("nan")
first = latency({"final", "provisional"})
final = latency({"final"})
print(f"sentences: {len(ends)} ({speech_s:.1f} s of speech in {length_s:.1f} s), covered by first text: {len(first)}, "
      f"by final text: {len(final)}")
print(f"first text (provisional or final): p50 {pct(first, 50):.2f} s, p95 {pct(first, 95):.2f} s  (goal p95 <= 3.0)")
print(f"final text:                        p50 {pct(final, 50):.2f} s, p95 {pct(final, 95):.2f} s  (goal p95 <= 5.0)")
backlogs = [e.get("backlog", 0.0) for e in events if e["event"] in ("final", "provisional")]
print(f"largest backlog: {stopped.get('max_backlog_s', max(backlogs or [0])):.1f} s of audio")
fin, prov = stopped.get("final_decode_s", 0.0), stopped.get("provisional_decode_s", 0.0)
share = fin / (fin + prov) if fin + prov > 0 else 1.0
# The process's CPU in all (capture and speech detection included) split by the time the worker
# spent on final and on provisional texts: the finals' figure is an upper bound.
print(f"CPU: {cpu_total / speech_s:.3f} s per second of speech in all; finals' share of the decoding time "
      f"{share:.0%} -> finals about {cpu_total * share / speech_s:.3f} s per second of speech  (goal <= 0.35)")
captured = stopped.get("samples_captured", 0)
utt = stopped.get("samples_in_utterances", 0)
non = stopped.get("samples_without_speech", 0)
print(f"samples: captured {captured} = {utt} in {stopped.get('utterances', 0)} utterances + {non} without speech; "
      f"unaccounted: {captured - utt - non}")
EOF
