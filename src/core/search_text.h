#pragma once
// How questions and stored text are cut into search terms. Japanese has no spaces between words,
// so questions are segmented with ICU's dictionary-based word breaker; stored text is indexed as
// overlapping two-character tokens, so that the short words Japanese is made of (予算, 会議) are
// found through an index instead of a scan. Pure functions; thread-safe.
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
// holds nothing to look for.
std::string bigram_match_expression(std::string_view term);

// Version of the two tokenisations above; an index made under another version is rebuilt.
std::string bigram_index_version();

}  // namespace kesmira
