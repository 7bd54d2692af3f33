#include "core/glossary_corrector.h"

#include <algorithm>


namespace kesmira {
namespace {

// The sound with voicing folded: ガ as カ, バ and パ as ハ.
std::u32string loosened(std::u32string key) {
    for (auto& c : key) {
        // Katakana voiced kana sit one (and for パ行 two) code points after their plain kana.
        static constexpr std::u32string_view voiced = U"ガギグゲゴザジズゼゾダヂヅデドバビブベボヴ";
        static constexpr std::u32string_view plain = U"カキクケコサシスセソタチツテトハヒフヘホウ";
        static constexpr std::u32string_view half = U"パピプペポ";
        static constexpr std::u32string_view half_plain = U"ハヒフヘホ";
        if (const auto at = voiced.find(c); at != std::u32string_view::npos) c = plain[at];
        else if (const auto at2 = half.find(c); at2 != std::u32string_view::npos) c = half_plain[at2];
    }
    return key;
}

bool has_non_kana(std::string_view text) { return !is_kana_only(text); }

// The same number of morae and the same first one; voicing never counts, and in a term of five
// morae or more one other mora may differ (ケイカク heard as ケイカウ). No mora is added or lost:
// 未来のノート is not ミライノート.
bool near_miss(const std::u32string& heard, const std::u32string& term) {
    if (heard.size() != term.size() || heard.size() < 3 || heard.front() != term.front()) return false;
    size_t differing = 0;
    for (size_t k = 0; k < heard.size(); ++k) differing += heard[k] != term[k] ? 1 : 0;
    return differing == 0 || (differing == 1 && term.size() >= 5);
}

}  // namespace

GlossaryCorrector::GlossaryCorrector(const std::vector<GlossaryEntry>& entries, const JapaneseReader& reader)
    : reader_(reader) {
    for (const auto& entry : entries) {
        if (entry.term.empty()) continue;
        std::string reading = entry.reading;
        if (reading.empty()) reading = reader_.reading_of(entry.term).value_or("");
        auto key = sound_key(reading);
        // A term of one mora would match particles everywhere.
        if (key.size() < 2) continue;
        longest_key_ = std::max(longest_key_, key.size());
        terms_.push_back({entry.term, key, loosened(key)});
    }
    // The longer term first where two sound alike, so 真壁部長 wins over 真壁.
    std::stable_sort(terms_.begin(), terms_.end(), [](const Term& a, const Term& b) { return a.key.size() > b.key.size(); });
}

std::string GlossaryCorrector::correct(std::string_view text) const {
    if (terms_.empty() || text.empty()) return std::string(text);
    const auto words = reader_.analyse(text);
    if (words.empty()) return std::string(text);
    std::vector<std::u32string> keys;
    keys.reserve(words.size());
    for (const auto& word : words) keys.push_back(word.punctuation ? std::u32string() : sound_key(word.reading));

    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // bytes of `text` already in `out`
    for (size_t i = 0; i < words.size();) {
        const Term* best = nullptr;
        size_t best_end = i;
        double best_score = 0.0;
        std::u32string span;
        for (size_t j = i; j < words.size() && !keys[i].empty(); ++j) {
            if (keys[j].empty()) break;
            span += keys[j];
            if (span.size() > longest_key_) break;
            // One dictionary word in kanji that sounds like a term is another word (正規 is not
            // 精機): only a stretch the recogniser spelled otherwise is taken for the term.
            const bool one_kanji_word = j == i && words[i].in_dictionary && has_non_kana(words[i].surface);
            if (one_kanji_word) continue;
            const std::u32string loose = loosened(span);
            for (const auto& term : terms_) {
                double score = 0.0;
                if (span == term.key) {
                    score = 2.0;
                } else if (near_miss(loose, term.loose_key)) {
                    score = 1.0;
                }
                if (score > best_score || (score > 0.0 && score == best_score && j > best_end)) {
                    best = &term;
                    best_end = j;
                    best_score = score;
                }
            }
        }
        if (best == nullptr) {
            ++i;
            continue;
        }
        const size_t from = words[i].offset;
        const size_t to = words[best_end].offset + words[best_end].length;
        if (text.substr(from, to - from) != best->text) {
            out.append(text.substr(copied, from - copied));
            out += best->text;
            copied = to;
        }
        i = best_end + 1;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace kesmira
