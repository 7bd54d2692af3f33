#pragma once
// How questions and stored text are cut into search terms. Japanese has no spaces between words,
// so questions are segmented with ICU's dictionary-based word breaker; stored text is indexed as
// overlapping two-character tokens, so that the short words Japanese is made of (予算, 会議) are
// found through an index instead of a scan. Pure functions; thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesmira {

// The words of a question or search text that carry its meaning, in order of appearance and
// without repeats: ICU word boundaries, then particles, auxiliaries, copulas, question words,
// honorific suffixes, punctuation and a few English function words dropped. A run of adjacent
// kanji/katakana words is also given joined, before its parts (広告 費 → 広告費, 広告, 費).
// "予算はいくら？" → {予算}; "次の定例会議はいつ？" → {次, 定例会議, 定例, 会議}.
std::vector<std::string> content_words(std::string_view text);

// True for a word or a short name: letters, digits, marks and the joiners of names (- ・ ー & . /),
// with at most two blanks; false for anything with sentence punctuation.
bool looks_like_keyword(std::string_view piece);

// Unicode white space, the ideographic space included.
bool is_white_space(char32_t c);

// True when every letter of the term is kana or a CJK ideograph.
bool is_cjk_term(std::string_view term);

// The text as the two-character index stores it, after case and width folding: each run of kana
// and ideographs becomes its overlapping pairs followed by its last character alone; other words
// (Latin letters, digits) stay whole. Tokens are separated by single blanks.
std::string bigram_index_text(std::string_view text);

// An FTS5 expression that finds the term in the two-character index: a phrase of its pairs, a
// prefix query for a single character, a prefix query for a Latin word. Empty when the term
// holds nothing to look for. With `prefixes` false, a single character or a Latin word is matched
// only as a whole token: a part of what the prefix query finds, but found without reading the
// lists of every longer token that begins with it.
std::string bigram_match_expression(std::string_view term, bool prefixes = true);

// Version of the two tokenisations above and of the spelling variants below; an index made under
// another version is rebuilt.
std::string bigram_index_version();

// Spelling variants. Japanese writes one word in several usual ways; the index and the question
// meet on these forms (after the case and width folding of fold_case):
// - the long-vowel mark that ends a katakana word of four or more characters is dropped, as
//   Lucene's Japanese stem filter does (プリンター → プリンタ, ユーザー → ユーザ; メール stays);
// - a kanji compound written with okurigana between its kanji has a skeleton of its kanji alone
//   (申し込み → 申込, 取り扱い → 取扱, 打ち合わせ → 打合). A link is one hiragana of the verb
//   endings that such compounds are made with (い き ぎ し じ ち ひ び み り え け げ せ ぜ べ め れ);
//   after い the second kanji must itself carry okurigana, so 古い本 is not 古本.
// Marks inside a word are kept: ビル and ビール, コピー and コーピー stay apart.

// The text with the long-vowel mark dropped from the end of every katakana word of four or more
// characters. Takes folded text.
std::string katakana_stem(std::string_view folded);

// The kanji skeletons of the okurigana compounds in folded text, separated by blanks; empty when
// it has none. What the index adds beside the text, so that every spelling of such a compound
// finds it.
std::string okurigana_skeletons(std::string_view folded);

// The katakana words of folded text (runs of three characters or more), separated by blanks: the
// index holds them as whole words, so that ユーザー finds ユーザ but not ユーザビリティ, and a
// record holding ユーザ itself comes before one holding only ユーザー.
std::string katakana_words(std::string_view folded);

// How one search term is looked for.
struct TermSpellings {
    std::string exact;                  // the term folded: its own spelling
    std::optional<std::string> longer;  // a longer spelling of it that is only a variant (ユーザ: ユーザー)
    // For a katakana word with a long-vowel variant: that other spelling, as a whole word
    // (ユーザー: ユーザ; ユーザ: ユーザー).
    std::optional<std::string> katakana_word;
    std::vector<std::string> variants;         // forms its variants share inside longer text, possibly equal to `exact`
};
TermSpellings term_spellings(std::string_view term);

// A text prepared for counting spellings in memory (the chat's passages): folded, and the forms
// its words share with their variants.
struct SpellingText {
    std::string folded;
    std::string variant_forms;
};
SpellingText spelling_text(std::string_view text);
// How often the text holds the term in its own spelling (not as a part of its longer variant),
// and how often the forms the term shares with its variants.
struct SpellingCount {
    size_t exact = 0;
    size_t variants = 0;
};
SpellingCount count_spellings(const SpellingText& text, const TermSpellings& term);

}  // namespace kesmira
