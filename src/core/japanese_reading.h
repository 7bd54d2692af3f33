#pragma once
// How Japanese text sounds: MeCab cuts it into words and gives each its katakana reading, and a
// sound key folds the spellings of one sound together, so that 真壁, まかべ and マカベ, or
// ミライノート and 未来の音, can be compared.
// Thread-safe: the dictionary is loaded once per process and shared; each analysis has its own
// lattice.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesmira {

struct Morpheme {
    size_t offset = 0;  // bytes into the analysed text
    size_t length = 0;  // bytes
    std::string surface;
    std::string reading;  // katakana; the surface itself for kana, empty when unknown (Latin, digits)
    bool punctuation = false;
    bool in_dictionary = false;  // a word the dictionary knows (not a guess at an unknown one)
};

class JapaneseReader {
public:
    // The process's reader; unavailable() when no MeCab dictionary is installed.
    static const JapaneseReader& instance();

    bool available() const { return model_ != nullptr; }
    // Why it is not available (for the log).
    const std::string& problem() const { return problem_; }

    // The words of the text in order, covering it without gaps apart from blanks. Empty when the
    // reader is unavailable.
    std::vector<Morpheme> analyse(std::string_view text) const;
    // The katakana reading of a word or phrase; nothing when part of it has none.
    std::optional<std::string> reading_of(std::string_view text) const;

    ~JapaneseReader();
    JapaneseReader(const JapaneseReader&) = delete;
    JapaneseReader& operator=(const JapaneseReader&) = delete;

private:
    JapaneseReader();
    void* model_ = nullptr;  // mecab_model_t
    std::string problem_;
};

// A reading folded to its sound: hiragana as katakana, half-width as full width, the long-vowel
// mark as the vowel it lengthens, おう/えい as the long vowels they are said as (トウ and トー
// meet as トオ), ヂ/ヅ/ヲ as ジ/ズ/オ. Characters that are not kana are dropped. Empty when nothing
// in it is kana.
std::u32string sound_key(std::string_view reading);

// The text with its hiragana written in katakana; everything else as it is.
std::string katakana_of(std::string_view text);

// True when the text is made of kana (and the long-vowel mark) alone.
bool is_kana_only(std::string_view text);

}  // namespace kesmira
