#include <gtest/gtest.h>

#include "core/text.h"

using namespace kesmira;

TEST(Text, SplitWordsKeepsKanaKanjiAsciiAndHyphen) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"議事録、release-2!", {"議事録", "release-2"}},
        {"ＡＢＣ会議 abc", {"会議", "abc"}},            // full-width letters separate
        {"コーヒー・ブレイク", {"コーヒー・ブレイク"}},  // long-vowel mark and middle dot are katakana
        {"a\xff" "b \xe3\x81", {"a", "b"}},              // invalid bytes separate
        {"  ", {}},
        {"𠀋字", {"字"}},                                 // outside the unified block
    };
    for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(Text, Utf8Helpers) {
    EXPECT_EQ(utf8_length("会議abc"), 5u);
    EXPECT_EQ(utf8_prefix("会議abc", 3), "会議a");
    EXPECT_EQ(utf8_prefix("ab", 10), "ab");
    // Overlong forms, surrogates and stray continuation bytes are dropped; valid text stays.
    EXPECT_EQ(drop_invalid_utf8("a\xc0\xaf" "b\xed\xa0\x80" "c\x80" "d\xf0\x9f\x98\x80"), "abcd\xf0\x9f\x98\x80");
    // Sequences that decode to no character (past U+10FFFF, overlong, a surrogate) are one
    // replacement character per byte, never a code point that encodes back to invalid UTF-8.
    EXPECT_EQ(utf8_to_code_points("\xf6\x97\x84\xa5"), std::u32string(4, U'\uFFFD'));
    EXPECT_EQ(utf8_to_code_points("\xc1\xbf" "a\xed\xa0\x80"), (std::u32string{U'\uFFFD', U'\uFFFD', U'a', U'\uFFFD', U'\uFFFD', U'\uFFFD'}));
    EXPECT_EQ(utf8_to_code_points("\xf4\x8f\xbf\xbf"), std::u32string(1, U'\U0010FFFF'));
    EXPECT_EQ(normalize_line_ends("a\r\nb\rc\n"), "a\nb\nc\n");
    EXPECT_EQ(strip(" \t x y \n"), "x y");
}

TEST(Text, StripRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\u3000議事録\u3000", "議事録"},              // ideographic space around Japanese text
        {" \t\n\u00a0\u2003タイトル\u200a\r\n", "タイトル"},  // no-break, em and hair spaces
        {"\u3000\u3000", ""},
        {"a\u3000b", "a\u3000b"},                        // inner spaces stay
        {"\u200b予算\u200b", "\u200b予算\u200b"},        // a zero-width space is not white space
        {"", ""},
        {"\xff abc \xfe", "\xff abc \xfe"},              // invalid bytes are not white space
    };
    for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.in;
}

TEST(Text, SpokenPiecesGetASpaceOnlyWhereTheWritingUsesSpaces) {
    struct Case {
        std::string before, piece, joined;
    } cases[] = {
        {"w35738", "w19601", "w35738 w19601"},  // English words
        {"And so, my fellow Americans,", "ask not", "And so, my fellow Americans, ask not"},
        {"Très bien.", "À demain", "Très bien. À demain"},  // Latin letters beyond ASCII
        {"Привет.", "Как дела?", "Привет. Как дела?"},
        {"안녕하세요.", "반갑습니다", "안녕하세요. 반갑습니다"},  // Korean writes spaces, though wide
        {"おはようございます。", "始めましょう", "おはようございます。始めましょう"},
        {"会議", "資料", "会議資料"},
        {"カード", "ゲーム", "カードゲーム"},
        {"ｶｰﾄﾞ", "ｹﾞｰﾑ", "ｶｰﾄﾞｹﾞｰﾑ"},  // half-width katakana
        {"はい", "OK", "はいOK"},      // Japanese on either side: no space
        {"Kesmira", "を使います", "Kesmiraを使います"},
        {"ＡＢＣ", "です", "ＡＢＣです"},  // full-width letters
        {"你好。", "谢谢", "你好。谢谢"},
        {"สวัสดี", "ครับ", "สวัสดีครับ"},  // Thai
        {"ends with space ", "next", "ends with space next"},
        {"end", " starts with space", "end starts with space"},
        {"", "first", "first"},
        {"kept", "", "kept"},
        {"1,000", "yen", "1,000 yen"},
    };
    for (const auto& c : cases) {
        std::string text = c.before;
        append_spoken_text(text, c.piece);
        EXPECT_EQ(text, c.joined) << c.before << " + " << c.piece;
    }
}

TEST(Text, FoldCaseMatchesAcrossCaseAndWidth) {
    struct Case {
        std::string a, b;
    } same[] = {
        {"ＡＢＣ会議", "abc会議"},
        {"Ｇｅｍｉｎｉ", "GEMINI"},
        {"ｶﾀｶﾅ", "カタカナ"},
        {"Straße", "STRASSE"},
        {"ΣΊΣΥΦΟΣ", "σίσυφος"},
    };
    for (const auto& c : same) EXPECT_EQ(fold_case(c.a), fold_case(c.b)) << c.a << " / " << c.b;
    EXPECT_NE(fold_case("予算"), fold_case("予定"));
    EXPECT_EQ(fold_case(""), "");
}

TEST(Text, DisplayWidthAndFittingToColumns) {
    struct Case {
        std::string text;
        size_t width;
    } widths[] = {
        {"abc", 3}, {"会議", 4}, {"ｶﾅ", 2}, {"ＡＢ", 4}, {"e\xcc\x81", 1} /* e + combining acute */, {"", 0},
    };
    for (const auto& c : widths) EXPECT_EQ(display_width(c.text), c.width) << c.text;

    struct Fit {
        std::string text;
        size_t columns;
        std::string fitted;
    } fits[] = {
        {"ab", 4, "ab  "},
        {"会議", 5, "会議 "},
        {"営業部の定例", 8, "営業部… "},  // a wide character never straddles the edge
        {"abcdefgh", 5, "abcd…"},
        {"abcde", 5, "abcde"},
    };
    for (const auto& f : fits) {
        EXPECT_EQ(fit_to_width(f.text, f.columns), f.fitted) << f.text;
        EXPECT_EQ(display_width(fit_to_width(f.text, f.columns)), f.columns) << f.text;
    }
    EXPECT_EQ(one_printable_line("a\x1b[2J\nb\tc\x07"), "a[2J b c");
}

TEST(Text, ByteCapsEndBetweenCharacters) {
    EXPECT_EQ(utf8_prefix_bytes("議事録", 9), "議事録");
    EXPECT_EQ(utf8_prefix_bytes("議事録", 8), "議事");
    EXPECT_EQ(utf8_prefix_bytes("議事録", 2), "");
    EXPECT_EQ(utf8_prefix_bytes("ab議", 4), "ab");
    EXPECT_EQ(utf8_prefix_bytes("😀x", 3), "");
}

TEST(Text, YamlDoubleQuotedScalarsRoundTrip) {
    struct Case {
        std::string text, quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"He said \"go\": ok", "\"He said \\\"go\\\": ok\""},
        {"a\\b", "\"a\\\\b\""},
        {"two\nlines\ttab", "\"two\\nlines\\ttab\""},
        {"\x1b[31m", "\"\\u001B[31m\""},
        {"議事録 # memo", "\"議事録 # memo\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yaml_double_quoted(c.text), c.quoted) << c.text;
        EXPECT_EQ(yaml_double_quoted_value(c.quoted), c.text) << c.quoted;
    }
    // What is not one double-quoted scalar is left to the caller.
    for (const std::string other : {"plain", "'single'", "\"open", "\"a\"b\"", "\"bad \\q escape\"", "\"\\uD800\""}) {
        EXPECT_FALSE(yaml_double_quoted_value(other).has_value()) << other;
    }
    EXPECT_EQ(yaml_double_quoted_value("\"\\x41\\u8B70\\U0001F600\""), "A議😀");
}

TEST(Text, ModelTextBecomesValidUtf8WithoutControlCharacters) {
    struct Case {
        std::string bytes, clean;
    } cases[] = {
        {"会議です", "会議です"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},                      // a byte that starts nothing
        {"\xe3\x81", "\xEF\xBF\xBD"},                             // a cut character: one replacement
        {"\xe3\x81" "x", "\xEF\xBF\xBD" "x"},
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\x01\x02\x07" "ok\x1b[31m!\x7f", "ok[31m!"},           // C0 and DEL: no ESC reaches a terminal
        {"\xc2\x9b" "2J", "2J"},                                  // C1 (the one-byte CSI)
        {"行1\n行2\t\r", "行1 行2  "},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_model_text(c.bytes), c.clean) << hex_encode(c.bytes);
}

TEST(Text, CharactersCutBetweenPiecesAreJoined) {
    // あ = E3 81 82, 😀 = F0 9F 98 80.
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> joined;
        std::string rest;
    } cases[] = {
        {{"今日は\xe3\x81", "\x82す"}, {"今日は", "あす"}, ""},
        {{"\xe3", "\x81", "\x82"}, {"", "", "あ"}, ""},
        {{"x\xf0\x9f\x98", "\x80y"}, {"x", "😀y"}, ""},
        {{"end\xe3\x81"}, {"end"}, "\xe3\x81"},                     // never completed
        {{"a\xe3\x81", "b"}, {"a", "\xe3\x81" "b"}, ""},           // the next piece does not complete it
        {{"a\xff", "\x82"}, {"a\xff", "\x82"}, ""},                 // nothing starts there: not held back
        {{"a\xe0\x80", "\x80"}, {"a\xe0\x80", "\x80"}, ""},         // an overlong start cannot complete
        {{"\xe3\x81\x82"}, {"あ"}, ""},
    };
    for (const auto& c : cases) {
        Utf8Joiner joiner;
        std::vector<std::string> joined;
        for (const auto& piece : c.pieces) joined.push_back(joiner.next(piece));
        EXPECT_EQ(joined, c.joined) << hex_encode(c.pieces.front());
        EXPECT_EQ(joiner.rest(), c.rest) << hex_encode(c.pieces.front());
    }
}
