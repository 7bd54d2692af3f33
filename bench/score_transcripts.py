#!/usr/bin/env python3
"""Scores transcripts against their references.

Input (standard input): tab-separated lines `id lang reference hypothesis [reference_reading
hypothesis_reading]`. Japanese: CER after NFKC without blanks or punctuation, and the same over the
katakana readings when given (so kana/kanji choices do not count). English: WER in lower case
without punctuation. Errors are summed over the clips and divided by the summed reference length.
Prints one line per language, and with --clips one line per clip.
"""
import sys
import unicodedata


def edits(a, b):
    """Levenshtein distance between two sequences."""
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def japanese_chars(text):
    text = unicodedata.normalize("NFKC", text)
    return [c for c in text if not c.isspace() and not unicodedata.category(c).startswith(("P", "S"))]


def english_words(text):
    text = unicodedata.normalize("NFKC", text).lower()
    kept = "".join(c if c.isalnum() or c == "'" or c.isspace() else " " for c in text)
    return kept.split()


def main():
    per_clip = "--clips" in sys.argv
    totals = {}
    for line in sys.stdin:
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 4:
            continue
        clip, lang, reference, hypothesis = fields[:4]
        scores = totals.setdefault(lang, {"clips": 0, "errors": 0, "length": 0, "r_errors": 0, "r_length": 0})
        scores["clips"] += 1
        if lang == "ja":
            ref, hyp = japanese_chars(reference), japanese_chars(hypothesis)
        else:
            ref, hyp = english_words(reference), english_words(hypothesis)
        e = edits(ref, hyp)
        scores["errors"] += e
        scores["length"] += len(ref)
        line_out = f"{clip}\t{lang}\t{e}/{len(ref)}"
        if lang == "ja" and len(fields) >= 6:
            r_ref, r_hyp = japanese_chars(fields[4]), japanese_chars(fields[5])
            r = edits(r_ref, r_hyp)
            scores["r_errors"] += r
            scores["r_length"] += len(r_ref)
            line_out += f"\treading {r}/{len(r_ref)}"
        if per_clip:
            print(line_out)
    for lang, s in sorted(totals.items()):
        rate = s["errors"] / max(1, s["length"])
        if lang == "ja":
            reading = s["r_errors"] / max(1, s["r_length"]) if s["r_length"] else float("nan")
            print(f"{lang}\tclips {s['clips']}\tCER {rate:.3f}\treading CER {reading:.3f}")
        else:
            print(f"{lang}\tclips {s['clips']}\tWER {rate:.3f}")


if __name__ == "__main__":
    main()
