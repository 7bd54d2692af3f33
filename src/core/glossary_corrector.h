#pragma once
// Writes the user's glossary terms as the company spells them: a stretch of recognised text that
// sounds like a term (compared by sound keys of MeCab's readings, japanese_reading.h) becomes the
// term. A stretch begins and ends where words do, so a word that merely contains a term's sound
// is left alone; a near miss (voicing, or one other mora of five or more) begins with the same
// sound, with as many morae. Immutable after construction; thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include "core/japanese_reading.h"

namespace kesmira {

struct GlossaryEntry {
    std::string term;     // as it is written: 東和精機
    std::string reading;  // katakana or hiragana; empty: the dictionary's reading of the term
};

class GlossaryCorrector {
public:
    GlossaryCorrector(const std::vector<GlossaryEntry>& entries, const JapaneseReader& reader);

    // The text with every stretch that sounds like a term written as the term.
    std::string correct(std::string_view text) const;
    // Terms with a sound to compare (the others still go into Whisper's prompt).
    size_t comparable_terms() const { return terms_.size(); }

private:
    struct Term {
        std::string text;
        std::u32string key;
        std::u32string loose_key;  // voicing folded (ギ as キ), for near misses
    };
    std::vector<Term> terms_;
    const JapaneseReader& reader_;
    size_t longest_key_ = 0;
};

}  // namespace kesmira
