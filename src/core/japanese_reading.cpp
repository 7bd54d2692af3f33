/*
 * Turns Japanese text into words with katakana readings through MeCab, and folds readings into
 * keys that compare by sound. One shared model is loaded when the reader is first asked for; each
 * analysis makes its own tagger and lattice from it. A phrase's reading is joined from the
 * readings of its words, and the caller passes it to the sound key as a separate step. The kana
 * helpers work on code points and need no dictionary, so kana text has a reading even when no
 * model could be loaded.
 */
#include "core/japanese_reading.h"

#include <mecab.h>

#include <array>
#include <filesystem>

#include "core/logging.h"
#include "core/text.h"

namespace kesmira {
namespace {

// The vowel each katakana ends in (0 for ン, ッ and what is not katakana).
char32_t vowel_of(char32_t kana) {
    // Small kana sit in the row of their vowel, so the last sound of キャ counts as ア.
    static constexpr std::array<std::pair<char32_t, std::u32string_view>, 5> rows{{
        {U'ア', U"ァアカガサザタダナハバパマャヤラヮワヵ"},
        {U'イ', U"ィイキギシジチヂニヒビピミリヰ"},
        {U'ウ', U"ゥウクグスズツヅヌフブプムュユルヴ"},
        {U'エ', U"ェエケゲセゼテデネヘベペメレヱヶ"},
        {U'オ', U"ォオコゴソゾトドノホボポモョヨロヲ"},
    }};
    for (const auto& [vowel, kanas] : rows) {
        if (kanas.find(kana) != std::u32string_view::npos) return vowel;
    }
    return 0;
}

// Hiragana lie 0x60 below their katakana in Unicode: か (U+304B) becomes カ (U+30AB). The two
// iteration marks are mapped by hand.
char32_t to_katakana(char32_t c) {
    if (c >= U'ぁ' && c <= U'ゖ') return c + 0x60;
    if (c == U'ゝ') return U'ヽ';
    if (c == U'ゞ') return U'ヾ';
    return c;
}

bool is_katakana(char32_t c) { return (c >= U'ァ' && c <= U'ヶ') || c == U'ー'; }

// Field `index` of MeCab's comma-separated features ("名詞,固有名詞,…,読み,発音"), "" when absent.
std::string feature_field(std::string_view features, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        const auto comma = features.find(',', start);
        if (comma == std::string_view::npos) return {};
        start = comma + 1;
    }
    const auto end = features.find(',', start);
    const auto field = features.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // MeCab dictionaries write "*" for a field without a value; it counts as absent, so callers
    // can fall back on another field.
    return field == "*" ? std::string() : std::string(field);
}

// Debian's dictionary packages, tried in turn when the system's mecabrc names none that loads.
constexpr std::array<const char*, 3> DICTIONARIES{"/var/lib/mecab/dic/ipadic-utf8", "/var/lib/mecab/dic/debian",
                                                  "/usr/lib/x86_64-linux-gnu/mecab/dic/mecab-ipadic-neologd"};

}  // namespace

JapaneseReader::JapaneseReader() {
    mecab_model_t* model = mecab_model_new2("");
    for (const char* dictionary : DICTIONARIES) {
        if (model != nullptr) break;
        std::error_code ec;
        // The error_code form makes an unreadable or missing folder count as "not there" instead
        // of throwing out of the constructor.
        if (!std::filesystem::is_directory(dictionary, ec)) continue;
        model = mecab_model_new2((std::string("-d ") + dictionary).c_str());
    }
    if (model == nullptr) {
        const char* why = mecab_strerror(nullptr);
        problem_ = std::string("no MeCab dictionary could be loaded") + (why != nullptr && *why ? ": " : "") +
                   (why != nullptr ? why : "");
        KLOG_WARNING("JapaneseReader: {}; glossary terms are not corrected by their readings", problem_);
        return;
    }
    model_ = model;
}

JapaneseReader::~JapaneseReader() {
    if (model_ != nullptr) mecab_model_destroy(static_cast<mecab_model_t*>(model_));
}

const JapaneseReader& JapaneseReader::instance() {
    static const JapaneseReader reader;
    return reader;
}

std::vector<Morpheme> JapaneseReader::analyse(std::string_view text) const {
    std::vector<Morpheme> words;
    if (model_ == nullptr || text.empty()) return words;
    auto* model = static_cast<mecab_model_t*>(model_);
    struct Owned {
        mecab_t* tagger;
        mecab_lattice_t* lattice;
        ~Owned() {
            if (lattice != nullptr) mecab_lattice_destroy(lattice);
            if (tagger != nullptr) mecab_destroy(tagger);
        }
    } owned{mecab_model_new_tagger(model), mecab_model_new_lattice(model)};
    // Either one may have been created without the other; Owned frees whichever exists.
    if (owned.tagger == nullptr || owned.lattice == nullptr) return words;
    const std::string sentence(text);  // MeCab keeps pointers into it until the lattice goes
    mecab_lattice_set_sentence2(owned.lattice, sentence.data(), sentence.size());
    if (mecab_parse_lattice(owned.tagger, owned.lattice) == 0) {
        KLOG_WARNING("JapaneseReader: MeCab could not analyse a text: {}", mecab_lattice_strerror(owned.lattice));
        return words;
    }
    for (const mecab_node_t* node = mecab_lattice_get_bos_node(owned.lattice); node != nullptr; node = node->next) {
        if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE || node->length == 0) continue;
        Morpheme word;
        // The node's surface points into the sentence and has no terminator, so offset and length
        // mark the word. Blanks before a word are not part of it: in "東京 駅" the second word has
        // offset 7 and length 3.
        word.offset = static_cast<size_t>(node->surface - sentence.data());
        word.length = node->length;
        word.surface = sentence.substr(word.offset, word.length);
        const std::string_view features = node->feature != nullptr ? node->feature : "";
        word.punctuation = features.starts_with("記号");
        word.in_dictionary = node->stat == MECAB_NOR_NODE;
        // The pronunciation (発音) where the dictionary has it: は as a particle sounds ワ.
        word.reading = feature_field(features, 8);
        // Entries for unknown words may have fewer fields; feature_field then gives an empty
        // string and the next source is tried.
        if (word.reading.empty()) word.reading = feature_field(features, 7);
        if (word.reading.empty() && is_kana_only(word.surface)) word.reading = word.surface;
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<std::string> JapaneseReader::reading_of(std::string_view text) const {
    if (is_kana_only(text)) return std::string(text);
    const auto words = analyse(text);
    if (words.empty()) return std::nullopt;
    std::string reading;
    for (const auto& word : words) {
        if (word.punctuation) continue;
        // One word without a reading voids the whole result, since a partial reading would match
        // the wrong terms. Text of punctuation alone gives an empty reading, not nothing.
        if (word.reading.empty()) return std::nullopt;
        reading += word.reading;
    }
    return reading;
}

std::u32string sound_key(std::string_view reading) {
    const std::u32string folded = utf8_to_code_points(fold_case(reading));
    std::u32string key;
    key.reserve(folded.size());
    for (char32_t c : folded) {
        c = to_katakana(c);
        if (!is_katakana(c)) continue;
        switch (c) {
            case U'ヂ': c = U'ジ'; break;
            case U'ヅ': c = U'ズ'; break;
            case U'ヲ': c = U'オ'; break;
            case U'ヮ': c = U'ワ'; break;
            case U'ヵ': c = U'カ'; break;
            case U'ヶ': c = U'ケ'; break;
            default: break;
        }
        // Taken from the key, not the input, so vowels already folded count: トウ and トー both end as
        // トオ, and カーー becomes カアア. A long mark at the start, or after ン or ッ, has no vowel to
        // repeat and is dropped.
        const char32_t before = key.empty() ? 0 : vowel_of(key.back());
        if (c == U'ー') {
            if (before != 0) key.push_back(before);
            continue;
        }
        // おう and えい are said as long vowels: トウ = トー, セイ = セー.
        if (c == U'ウ' && before == U'オ') c = U'オ';
        if (c == U'イ' && before == U'エ') c = U'エ';
        key.push_back(c);
    }
    return key;
}

std::string katakana_of(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8_to_code_points(text)) out += utf8_encode(to_katakana(c));
    return out;
}

bool is_kana_only(std::string_view text) {
    const auto points = utf8_to_code_points(text);
    if (points.empty()) return false;
    for (char32_t c : points) {
        const char32_t k = to_katakana(c);
        // Half-width katakana pass through to_katakana unchanged, so their own range is tested on
        // the original character.
        if (!is_katakana(k) && !(c >= 0xFF66 && c <= 0xFF9F)) return false;
    }
    return true;
}

}  // namespace kesmira
