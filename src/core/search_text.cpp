/*
 * Turns Japanese and mixed text into forms that a full-text index or a substring search can match.
 * For the index, bigram_index_text and bigram_match_expression both cut text with runs_of, so
 * stored tokens and queries agree only while they share its rules. For counting, term_spellings
 * derives a term's other forms, spelling_text prepares the text with katakana_stem and
 * okurigana_skeletons, and count_spellings compares the two. content_words takes a separate path
 * through ICU's word breaker, dropping function_words and joining touching pieces into compounds.
 */
#include "core/search_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/text.h"

namespace kesmira {
namespace {

// Words that only hold a Japanese sentence together, or only ask: particles, auxiliaries and
// copulas in the forms ICU's breaker cuts them into, question words, demonstratives, honorific
// suffixes and the verbs of asking. These are closed classes, so a list covers them.
const std::unordered_set<std::string>& function_words() {
    // Looked up after to_lower_ascii, so English entries must be in lower case.
    static const std::unordered_set<std::string> words = {
        // particles
        "は", "が", "を", "に", "で", "と", "の", "も", "へ", "や", "か", "な", "ね", "よ", "ぞ", "さ", "わ", "て", "ば",
        "し", "って", "から", "まで", "より", "など", "だけ", "しか", "ほど", "くらい", "ぐらい", "について", "に関して",
        "に対して", "において", "として", "による", "によって", "とか", "けど", "けれど", "のに", "ので", "ながら",
        "には", "では", "とは", "への", "での", "との", "からの", "までの", "かな", "かしら",
        // auxiliaries and copulas
        "です", "でし", "でした", "ます", "まし", "ました", "ません", "ませ", "ま", "だ", "だっ", "だった", "た", "ない",
        "なかっ", "なく", "れる", "られ", "られる", "せる", "させ", "たい", "でしょ", "でしょう", "だろう", "う", "よう",
        "ましょう", "ござい", "いる", "い", "ある", "あり", "なる", "なっ", "なり", "する", "した", "さ", "せ", "てる",
        "ください", "下さい", "くださ", "おり", "おります", "いま", "いた",
        // question words
        "いつ", "どこ", "だれ", "誰", "何", "なに", "なん", "何で", "どう", "どの", "どれ", "どんな", "いくら", "いくつ",
        "なぜ", "どうして", "どちら", "どなた", "どれくらい", "どのくらい", "どのように", "どういう",
        // demonstratives and empty nouns
        "これ", "それ", "あれ", "この", "その", "あの", "ここ", "そこ", "こと", "もの", "ところ",
        // honorific suffixes
        "さん", "様", "さま", "くん", "ちゃん", "氏",
        // asking
        "教え", "教えて", "知り", "知りたい", "聞き", "たく", "思い", "思う",
        // English function words
        "the", "a", "an", "is", "are", "was", "were", "be", "been", "of", "to", "in", "on", "at", "for", "and", "or",
        "what", "when", "who", "whom", "which", "how", "why", "where", "do", "does", "did", "please", "tell", "me",
        "about", "with", "it", "this", "that", "i", "we", "you"};
    return words;
}

// Decides which characters are cut into bigrams: kana, the long vowel mark, 々, 〆, 〇 and kanji. The
// middle dot U+30FB lies in the gap between 0x30fa and 0x30fc, so it separates runs.
bool is_cjk(char32_t c) {
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x309d && c <= 0x309f) || (c >= 0x30a1 && c <= 0x30fa) ||
           (c >= 0x30fc && c <= 0x30ff) || (c >= 0x31f0 && c <= 0x31ff) || (c >= 0x3005 && c <= 0x3007) ||
           (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff) ||
           (c >= 0x20000 && c <= 0x3134f);
}

bool is_hiragana(char32_t c) { return c >= 0x3041 && c <= 0x309f; }

// Letters and digits of other scripts stay whole words, as SQLite's unicode61 tokenizer sees them.
bool is_word(char32_t c) { return !is_cjk(c) && u_isalnum(static_cast<UChar32>(c)); }

enum class RunKind { Cjk, Word };
struct Run {
    RunKind kind;
    std::u32string text;
};

// Splits text into stretches of one kind. A separator appends an empty run as a marker, so "ab cd"
// yields two Word runs although the kind does not change; the next character fills the marker and
// sets its kind. Leading and repeated separators add nothing.
std::vector<Run> runs_of(std::string_view folded) {
    std::vector<Run> runs;
    for (const char32_t c : utf8_to_code_points(folded)) {
        const bool cjk = is_cjk(c);
        if (!cjk && !is_word(c)) {
            if (!runs.empty() && !runs.back().text.empty()) runs.push_back(Run{RunKind::Word, {}});
            continue;
        }
        const RunKind kind = cjk ? RunKind::Cjk : RunKind::Word;
        if (runs.empty() || (!runs.back().text.empty() && runs.back().kind != kind)) runs.push_back(Run{kind, {}});
        runs.back().kind = kind;
        runs.back().text += c;
    }
    // Text ending in a separator leaves its marker behind. It must go, because bigram_index_text
    // calls back() on a run's text.
    if (!runs.empty() && runs.back().text.empty()) runs.pop_back();
    return runs;
}

std::string encode(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) out += utf8_encode(c);
    return out;
}

// ICU's breakers are costly to create and not thread-safe to share: one clone per thread.
icu::BreakIterator& word_breaker() {
    static std::once_flag once;
    static std::unique_ptr<icu::BreakIterator> prototype;
    // A failed creation is not retried, since the lambda returns normally; the prototype stays
    // null and later calls throw too.
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        prototype.reset(icu::BreakIterator::createWordInstance(icu::Locale::getJapanese(), status));
        if (U_FAILURE(status)) prototype.reset();
    });
    // Initialised on each thread's first call, so the prototype must be ready by this point.
    thread_local std::unique_ptr<icu::BreakIterator> mine(prototype ? prototype->clone() : nullptr);
    if (!mine) throw std::runtime_error("the ICU word breaker is not available");
    return *mine;
}

struct Token {
    std::string text;
    int32_t begin = 0, end = 0;  // UTF-16 offsets in the text
    bool joinable = false;       // kanji or katakana only: may form a compound with its neighbour
};

}  // namespace

// Accepts up to two ASCII blanks: "a b c" passes, "a b c d" does not. Other blanks, such as
// U+3000, fail as characters that are not allowed. An empty piece passes.
bool looks_like_keyword(std::string_view piece) {
    int blanks = 0;
    for (const char32_t c : utf8_to_code_points(piece)) {
        if (c == U' ') {
            if (++blanks > 2) return false;
            continue;
        }
        // u_isalnum is false for combining marks, so decomposed letters need the category test.
        const auto type = u_charType(static_cast<UChar32>(c));
        const bool allowed = u_isalnum(static_cast<UChar32>(c)) || type == U_NON_SPACING_MARK || type == U_MODIFIER_LETTER ||
                             c == U'-' || c == U'・' || c == U'&' || c == U'.' || c == U'/';
        if (!allowed) return false;
    }
    return true;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Punctuation and blanks do not count either way: 東京・大阪 holds, while 東京tower and an empty term do
// not.
bool is_cjk_term(std::string_view term) {
    bool any = false;
    for (const char32_t c : utf8_to_code_points(term)) {
        if (is_cjk(c)) {
            any = true;
        } else if (is_word(c)) {
            return false;
        }
    }
    return any;
}

// Filters the breaker's pieces into tokens, then emits words in text order, each compound ahead of
// its parts. If ICU cuts 機械学習 into 機械 and 学習, the result is 機械学習, 機械, 学習. A repeated word keeps
// its first place; the comparison is case-sensitive, so "GPU" and "gpu" both stay.
std::vector<std::string> content_words(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    auto& breaker = word_breaker();
    breaker.setText(unicode);
    std::vector<Token> tokens;
    int32_t begin = breaker.first();
    for (int32_t end = breaker.next(); end != icu::BreakIterator::DONE; begin = end, end = breaker.next()) {
        if (breaker.getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;  // blanks and punctuation
        Token token;
        unicode.tempSubStringBetween(begin, end).toUTF8String(token.text);
        token.begin = begin;
        token.end = end;
        if (function_words().count(to_lower_ascii(token.text)) != 0) continue;
        const auto points = utf8_to_code_points(token.text);
        // A lone hiragana is a particle or an inflection the list does not name.
        if (points.size() == 1 && is_hiragana(points[0])) continue;
        token.joinable = std::all_of(points.begin(), points.end(), [](char32_t c) { return is_cjk(c) && !is_hiragana(c); });
        tokens.push_back(std::move(token));
    }

    std::vector<std::string> words;
    auto add = [&](const std::string& word) {
        if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    };
    for (size_t i = 0; i < tokens.size();) {
        size_t j = i + 1;
        // A skipped function word leaves a gap in the offsets, so 東京の天気 does not produce the
        // compound 東京天気.
        if (tokens[i].joinable) {
            while (j < tokens.size() && tokens[j].joinable && tokens[j].begin == tokens[j - 1].end) ++j;
        }
        if (j - i > 1) {
            std::string compound;
            for (size_t k = i; k < j; ++k) compound += tokens[k].text;
            // An overlong chain is dropped as a compound only; its parts are still added below.
            if (utf8_length(compound) <= 15) add(compound);
        }
        for (size_t k = i; k < j; ++k) add(tokens[k].text);
        i = j;
    }
    return words;
}

// Writes each CJK run as overlapping pairs plus its last character: 東京都 becomes "東京 京都 都". The
// lone character lets a one-character prefix query reach the end of a run. It also keeps runs
// apart: 東京、京都 gives "東京 京 京都 都", which the phrase "東京 京都" does not match.
std::string bigram_index_text(std::string_view text) {
    const std::string folded = fold_case(text);
    std::string out;
    // A three-byte character grows to a six-byte pair and a blank, seven bytes, which fits in
    // three times the size.
    out.reserve(folded.size() * 3);
    auto token = [&](std::string piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    };
    for (const auto& run : runs_of(folded)) {
        if (run.kind == RunKind::Word) {
            token(encode(run.text));
            continue;
        }
        for (size_t i = 0; i + 1 < run.text.size(); ++i) token(utf8_encode(run.text[i]) + utf8_encode(run.text[i + 1]));
        token(utf8_encode(run.text.back()));
    }
    return out;
}

// Builds an SQLite full-text query from the same runs the index stores. With prefixes, gpu使用率
// becomes ("gpu"* AND "使用 用率"); AND asks for both parts, not for them to be adjacent. Runs hold no
// quote characters, so the quoted strings need no escaping. A term without letters, digits or CJK
// characters gives an empty string.
std::string bigram_match_expression(std::string_view term, bool prefixes) {
    const char* const open_end = prefixes ? "\"*" : "\"";
    std::vector<std::string> parts;
    for (const auto& run : runs_of(fold_case(term))) {
        if (run.kind == RunKind::Word) {
            parts.push_back("\"" + encode(run.text) + open_end);  // "de" finds "design", as a substring search would
        } else if (run.text.size() == 1) {
            // One character has no pair. With the star, "都"* meets the pairs that begin with 都 and
            // the lone token at a run's end; without it, only the lone token.
            parts.push_back("\"" + utf8_encode(run.text[0]) + open_end);
        } else {
            // The pairs must follow one another in the index, so 東京都 becomes the phrase "東京 京都".
            // Pairs are whole tokens and take no star.
            std::string phrase;
            for (size_t i = 0; i + 1 < run.text.size(); ++i) {
                phrase += (i == 0 ? "" : " ") + utf8_encode(run.text[i]) + utf8_encode(run.text[i + 1]);
            }
            parts.push_back("\"" + phrase + "\"");
        }
    }
    if (parts.empty()) return "";
    if (parts.size() == 1) return parts[0];
    std::string all = "(";
    for (size_t i = 0; i < parts.size(); ++i) all += (i == 0 ? "" : " AND ") + parts[i];
    return all + ")";
}

// is_word relies on ICU's character data, so token boundaries can differ between ICU versions; the
// version of the headers used in the build is therefore part of the string.
std::string bigram_index_version() {
    return std::string("variants-2/icu-") + U_ICU_VERSION;
}

namespace {

constexpr char32_t LONG_VOWEL = U'\u30fc';

// 々 and 〆 count as kanji so that they do not end a run; 〇, which is_cjk accepts, does not.
bool is_kanji(char32_t c) {
    return (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff) ||
           (c >= 0x20000 && c <= 0x3134f) || c == 0x3005 || c == 0x3006;
}
bool is_plain_hiragana(char32_t c) {
    return c >= 0x3041 && c <= 0x3096;
}
// Leaves out the long vowel mark: katakana_stem requires a real letter in a run, and
// term_spellings appends a mark only after one.
bool is_katakana_letter(char32_t c) {
    return (c >= 0x30a1 && c <= 0x30fa) || c == 0x30fd || c == 0x30fe || (c >= 0x31f0 && c <= 0x31ff);
}
bool is_katakana(char32_t c) {
    return is_katakana_letter(c) || c == LONG_VOWEL;
}

// The verb endings (連用形) that join the kanji of a compound: 申し込み, 取り扱い, 受け付け.
bool is_link(char32_t c) {
    static const std::u32string links = U"いきぎしじちひびみりえけげせぜべめれ";
    return links.find(c) != std::u32string::npos;
}
// Hiragana that begin particles and copulas rather than okurigana: after 古い本 comes を, が, の….
bool begins_particle(char32_t c) {
    static const std::u32string particles = U"のはがをにでともへやかねよなだまばっさすじ";
    return particles.find(c) != std::u32string::npos;
}

size_t kanji_run_end(const std::u32string& text, size_t from) {
    while (from < text.size() && is_kanji(text[from])) ++from;
    return from;
}

// From the kanji run at `begin`: the compound's skeleton and where it ends. A link after い
// counts only when the next kanji carry okurigana of their own (問い合わせ, not 古い本).
std::pair<std::u32string, size_t> compound_at(const std::u32string& text, size_t begin, size_t& links) {
    // For 申し込み, the run 申 is followed by the link し and then 込, so the skeleton becomes 申込, links
    // is 1 and the end points at み, which is left to the caller. Only a single hiragana can join
    // two kanji runs.
    size_t end = kanji_run_end(text, begin);
    std::u32string skeleton = text.substr(begin, end - begin);
    links = 0;
    while (end + 1 < text.size() && is_link(text[end]) && is_kanji(text[end + 1])) {
        const size_t next_end = kanji_run_end(text, end + 1);
        // 問い合わせ goes on, because わ follows 合 and begins no particle. 古い本を stops at を, and 古い本
        // stops because nothing follows 本.
        if (text[end] == U'い' &&
            !(next_end < text.size() && is_plain_hiragana(text[next_end]) && !begins_particle(text[next_end]))) {
            break;
        }
        skeleton += text.substr(end + 1, next_end - end - 1);
        ++links;
        end = next_end;
    }
    return {skeleton, end};
}

std::string encode_points(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) out += utf8_encode(c);
    return out;
}

}  // namespace

// Drops one final long vowel mark from each katakana run of four or more characters, the mark
// included: サーバー becomes サーバ, while コピー, with three, stays. Everything else passes through, so the
// result is still the whole text.
std::string katakana_stem(std::string_view folded) {
    std::u32string out;
    size_t run = 0;
    bool letters = false;
    auto end_run = [&] {
        // The length test also ensures that out is not empty when back() is called; the letters
        // test spares runs made of marks alone.
        if (run >= 4 && letters && out.back() == LONG_VOWEL) out.pop_back();
        run = 0;
        letters = false;
    };
    for (const char32_t c : utf8_to_code_points(folded)) {
        if (is_katakana(c)) {
            ++run;
            letters = letters || is_katakana_letter(c);
        } else {
            // The run must be closed before c is appended, because end_run inspects the last
            // character of out.
            end_run();
        }
        out += c;
    }
    end_run();
    return encode_points(out);
}

// Lists only compounds with a link inside: 申し込みと見積もり gives 申込. 見積 is not listed, as it already
// stands unbroken in the text.
std::string okurigana_skeletons(std::string_view folded) {
    const std::u32string text = utf8_to_code_points(folded);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!is_kanji(text[i])) {
            ++i;
            continue;
        }
        size_t links = 0;
        auto [skeleton, end] = compound_at(text, i, links);
        if (links > 0) {
            if (!out.empty()) out += ' ';
            out += encode_points(skeleton);
        }
        // The end lies at least one past i, because text[i] is kanji, so the scan moves on.
        i = end;
    }
    return out;
}

// Long vowel marks count towards the minimum of three and stay as written, so コピー is kept.
// Repeated words are listed again.
std::string katakana_words(std::string_view folded) {
    const std::u32string text = utf8_to_code_points(folded);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!is_katakana(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && is_katakana(text[end])) ++end;
        const std::string word = encode_points(text.substr(i, end - i));
        if (end - i >= 3) {
            if (!out.empty()) out += ' ';
            out += word;
        }
        i = end;
    }
    return out;
}

// Derives what count_spellings looks for. サーバ gets サーバー as both longer and katakana_word; サーバー
// gets katakana_word サーバ and no longer form. webサーバー is not katakana alone, so webサーバ goes to the
// variants, as does 申込 for 申し込み.
TermSpellings term_spellings(std::string_view term) {
    TermSpellings spellings;
    spellings.exact = std::string(strip(fold_case(term)));
    const std::u32string exact = utf8_to_code_points(spellings.exact);
    // A katakana ending of three letters or more has a longer spelling with the mark.
    size_t tail = 0;
    while (tail < exact.size() && is_katakana(exact[exact.size() - 1 - tail])) ++tail;
    // For an empty term, tail equals the size, zero; the minimum of three then keeps exact.back()
    // from being reached.
    const bool katakana_only = tail == exact.size() && tail >= 3;
    if (katakana_only && is_katakana_letter(exact.back())) {
        spellings.longer = spellings.exact + utf8_encode(LONG_VOWEL);
        spellings.katakana_word = spellings.longer;
    }
    const std::string stem = katakana_stem(spellings.exact);
    // A katakana-only term changes here only when it ends in the mark, so the katakana_word set
    // above is not overwritten.
    if (stem != spellings.exact) {
        if (katakana_only) {
            spellings.katakana_word = stem;
        } else {
            spellings.variants.push_back(stem);
        }
    }
    // A word of kanji with okurigana inside and after (申し込み, 取扱い, 見積もり) meets its
    // spellings on the kanji alone; a word of kanji only (申込) meets the skeletons of the others.
    const std::u32string word = utf8_to_code_points(stem);
    if (!word.empty() && is_kanji(word[0])) {
        size_t links = 0;
        auto [skeleton, end] = compound_at(word, 0, links);
        while (end < word.size() && is_plain_hiragana(word[end])) ++end;
        // Anything left after the trailing hiragana means the term is not one such word: 本の山 stops
        // before 山 and gets no form. A single kanji, as from 込み, would match too many unrelated
        // words.
        if (end == word.size() && skeleton.size() >= 2) {
            const std::string form = encode_points(skeleton);
            if (std::find(spellings.variants.begin(), spellings.variants.end(), form) == spellings.variants.end()) {
                spellings.variants.push_back(form);
            }
        }
    }
    return spellings;
}

namespace {

// Counts hits that do not overlap. An empty needle must leave early, since find would return the
// same offset forever. A hit is passed over when `unless` stands at the same offset, which keeps
// サーバ from being counted inside サーバー.
size_t count_of(const std::string& haystack, const std::string& needle, const std::optional<std::string>& unless) {
    if (needle.empty()) return 0;
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        if (!unless || haystack.compare(at, unless->size(), *unless) != 0) ++count;
    }
    return count;
}

}  // namespace

SpellingText spelling_text(std::string_view text) {
    SpellingText prepared;
    prepared.folded = fold_case(text);
    // The line break keeps a form that has none from matching across the end of the text and the
    // first skeleton.
    prepared.variant_forms = katakana_stem(prepared.folded) + "\n" + okurigana_skeletons(prepared.folded);
    return prepared;
}

// For サーバ in サーバーとサーバ, exact is 1, as the hit inside サーバー is left out. Counting without that
// exclusion gives 2, so variants gains 2 - 1 = 1; exact must therefore be set first. The variant
// forms read サーバとサーバ, where katakana_word サーバー adds nothing.
SpellingCount count_spellings(const SpellingText& text, const TermSpellings& term) {
    SpellingCount count;
    count.exact = count_of(text.folded, term.exact, term.longer);
    if (term.longer) count.variants += count_of(text.folded, term.exact, std::nullopt) - count.exact;
    if (term.katakana_word) count.variants += count_of(text.variant_forms, *term.katakana_word, std::nullopt);
    for (const auto& form : term.variants) count.variants += count_of(text.variant_forms, form, std::nullopt);
    return count;
}

}  // namespace kesmira
