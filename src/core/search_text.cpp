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
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        prototype.reset(icu::BreakIterator::createWordInstance(icu::Locale::getJapanese(), status));
        if (U_FAILURE(status)) prototype.reset();
    });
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

bool looks_like_keyword(std::string_view piece) {
    int blanks = 0;
    for (const char32_t c : utf8_to_code_points(piece)) {
        if (c == U' ') {
            if (++blanks > 2) return false;
            continue;
        }
        const auto type = u_charType(static_cast<UChar32>(c));
        const bool allowed = u_isalnum(static_cast<UChar32>(c)) || type == U_NON_SPACING_MARK || type == U_MODIFIER_LETTER ||
                             c == U'-' || c == U'・' || c == U'&' || c == U'.' || c == U'/';
        if (!allowed) return false;
    }
    return true;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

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
        if (tokens[i].joinable) {
            while (j < tokens.size() && tokens[j].joinable && tokens[j].begin == tokens[j - 1].end) ++j;
        }
        if (j - i > 1) {
            std::string compound;
            for (size_t k = i; k < j; ++k) compound += tokens[k].text;
            if (utf8_length(compound) <= 15) add(compound);
        }
        for (size_t k = i; k < j; ++k) add(tokens[k].text);
        i = j;
    }
    return words;
}

std::string bigram_index_text(std::string_view text) {
    const std::string folded = fold_case(text);
    std::string out;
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

std::string bigram_match_expression(std::string_view term) {
    std::vector<std::string> parts;
    for (const auto& run : runs_of(fold_case(term))) {
        if (run.kind == RunKind::Word) {
            parts.push_back("\"" + encode(run.text) + "\"*");  // "de" finds "design", as a substring search would
        } else if (run.text.size() == 1) {
            parts.push_back("\"" + utf8_encode(run.text[0]) + "\"*");
        } else {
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

std::string bigram_index_version() { return std::string("pairs-1/icu-") + U_ICU_VERSION; }

}  // namespace kesmira
