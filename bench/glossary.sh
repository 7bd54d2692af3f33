#!/usr/bin/env bash
# What the glossary is worth: meeting sentences that name a company's clients, people, products
# and projects, read by espeak-ng's Japanese voice at two speeds, transcribed by `kesmira
# transcribe` at its defaults without a glossary and with one. Prints, per model, how many of the
# terms' uses come out spelled as the glossary spells them, and the CER of the sentences without
# any term (they must not get worse). With EVALSET_DIR the evaluation set's Japanese clips (which
# hold none of the terms) are scored as well.
#
#   bench/glossary.sh [MODEL ...]        (default: base)
#   EVALSET_DIR=… bench/glossary.sh base small
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
models=("$@")
[ ${#models[@]} -gt 0 ] || models=(base)
. "$root/bench/common.sh"
bench_build kesmira
program="$build/src/app/kesmira"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The models are fetched once, into the accuracy benchmark's folder.
models_home="$data/accuracy-home"
export OLLAMA_HOST=127.0.0.1:9

python3 - "$root" "$program" "$work" "$models_home" "${EVALSET_DIR:-}" "${models[@]}" <<'EOF'
import csv, os, shutil, subprocess, sys

root, program, work, models_home, evalset = sys.argv[1:6]
models = sys.argv[6:]
scorer = os.path.join(root, "bench", "score_transcripts.py")

terms = [("東和精機", "トウワセイキ"), ("真壁", "マカベ"), ("芹沢部長", "セリザワブチョウ"), ("ミライノート", ""),
         ("ルミナス計画", "ルミナスケイカク"), ("サクラダ物流", "サクラダブツリュウ"), ("北嶺電工", "ホクレイデンコウ"),
         ("葛城", "カツラギ"), ("ソラトビ", ""), ("朝霧プロジェクト", "アサギリプロジェクト")]
# (what is read, as kana for the voice; what was said, as written)
named = [
    ("とうわせいきの、まかべさんから、みつもりが、とどきました。", "東和精機の真壁さんから見積もりが届きました。"),
    ("せりざわぶちょうに、るみなすけいかくの、よさんを、かくにんします。", "芹沢部長にルミナス計画の予算を確認します。"),
    ("みらいのーとの、あたらしいはんは、らいげつ、でます。", "ミライノートの新しい版は来月出ます。"),
    ("さくらだぶつりゅうの、びんで、さんぷるを、おくります。", "サクラダ物流の便でサンプルを送ります。"),
    ("ほくれいでんこうの、かつらぎさんと、あした、あいます。", "北嶺電工の葛城さんと明日会います。"),
    ("そらとびの、しさくひんは、あさぎりぷろじぇくとで、つかいます。", "ソラトビの試作品は朝霧プロジェクトで使います。"),
    ("まかべさんは、とうわせいきの、たんとうです。", "真壁さんは東和精機の担当です。"),
    ("あさぎりぷろじぇくとの、しんちょくを、せりざわぶちょうに、ほうこくします。", "朝霧プロジェクトの進捗を芹沢部長に報告します。"),
]
plain = [
    ("らいしゅうの、ていれいかいぎで、よさんを、きめます。", "来週の定例会議で予算を決めます。"),
    ("しりょうは、きんようびまでに、きょうゆうしてください。", "資料は金曜日までに共有してください。"),
    ("つぎの、ぎだいに、うつりましょう。", "次の議題に移りましょう。"),
    ("しつもんが、あれば、どうぞ。", "質問があればどうぞ。"),
]

clips = []
for n, (spoken, written) in enumerate(named + plain):
    for speed in (140, 170):
        raw = os.path.join(work, f"s{n}-{speed}.wav")
        wav = os.path.join(work, f"s{n}-{speed}-16k.wav")
        subprocess.run(["espeak-ng", "-v", "ja", "-s", str(speed), "-w", raw, spoken], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", wav], check=True)
        clips.append((f"s{n}-{speed}", wav, written, n < len(named)))
if evalset:
    with open(os.path.join(evalset, "MANIFEST.tsv"), encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE):
            if row["lang"] == "ja":
                clips.append((row["id"], os.path.join(evalset, row["path_16k"]), row["transcript"], False))

def home(with_glossary):
    path = os.path.join(work, "with" if with_glossary else "without")
    os.makedirs(path, exist_ok=True)
    env = dict(os.environ, APPDATA=path, LOCALAPPDATA=models_home, HOME=path)
    if with_glossary and not os.path.exists(os.path.join(path, "Kesmira", "history.db")):
        for term, reading in terms:
            cmd = [program, "glossary", "add", term] + (["--reading", reading] if reading else [])
            subprocess.run(cmd, env=env, check=True, capture_output=True)
    return env

def transcribe(env, wav, model):
    out = os.path.join(work, "out.txt")
    subprocess.run([program, "transcribe", wav, "--model", model, "--format", "text", "--output", out], env=env,
                   check=True, capture_output=True)
    return open(out, encoding="utf-8").read().strip()

def cer(rows):
    lines = "\n".join("\t".join([i, "ja", r, h]) for i, r, h in rows) + "\n"
    return subprocess.run([scorer], input=lines, capture_output=True, text=True, check=True).stdout.strip()

for model in models:
    print(f"== {model}")
    for with_glossary in (False, True):
        env = home(with_glossary)
        right = uses = 0
        missed = []
        elsewhere = []
        for clip_id, wav, written, has_terms in clips:
            text = transcribe(env, wav, model)
            if has_terms:
                for term, _ in terms:
                    count = written.count(term)
                    uses += count
                    got = min(count, text.count(term))
                    right += got
                    if got < count:
                        missed.append(f"{term} in 「{text}」")
            else:
                elsewhere.append((clip_id, written, text))
        label = "with the glossary" if with_glossary else "without a glossary"
        print(f"  {label}: terms spelled right {right}/{uses} ({100.0 * right / max(1, uses):.0f} %); "
              f"sentences without a term: {cer(elsewhere)}")
        for miss in missed[:12]:
            print(f"    missed: {miss}")
EOF
