// Glossary terms written as the company spells them, with Debian's MeCab dictionary.
#include <gtest/gtest.h>

#include "core/glossary_corrector.h"

using namespace kesmira;

namespace {

const std::vector<GlossaryEntry>& office_terms() {
    static const std::vector<GlossaryEntry> terms{
        {"東和精機", "トウワセイキ"}, {"真壁", "マカベ"},        {"芹沢部長", "セリザワブチョウ"},
        {"ミライノート", ""},         {"ルミナス計画", ""},      {"サクラダ物流", "サクラダブツリュウ"},
    };
    return terms;
}

}  // namespace

TEST(JapaneseReading, SpellingsOfOneSoundShareAKey) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"トウワ", "とーわ", true},          // おう said as a long vowel, hiragana as katakana
        {"セイキ", "セーキ", true},          // えい likewise
        {"ﾐﾗｲﾉｰﾄ", "ミライノオト", true},    // half width; the long-vowel mark as its vowel
        {"ビル", "ビール", false},           // a long vowel is a sound of its own
        {"カベ", "カヘ", false},             // voicing counts in the key itself
    };
    for (const auto& c : cases) EXPECT_EQ(sound_key(c.a) == sound_key(c.b), c.same) << c.a << " / " << c.b;
    ASSERT_TRUE(JapaneseReader::instance().available()) << JapaneseReader::instance().problem();
    // The dictionary's reading of a kanji name sounds as its katakana spelling does.
    EXPECT_EQ(sound_key(JapaneseReader::instance().reading_of("東和精機").value_or("")), sound_key("トウワセイキ"));
    EXPECT_EQ(JapaneseReader::instance().reading_of("Kesmira"), std::nullopt);
}

TEST(GlossaryCorrector, WhatSoundsLikeATermBecomesTheTermAndNothingElseChanges) {
    const auto& reader = JapaneseReader::instance();
    ASSERT_TRUE(reader.available()) << reader.problem();
    const GlossaryCorrector corrector(office_terms(), reader);
    struct Case {
        std::string heard, written;
    } cases[] = {
        // What Whisper wrote for the names, without them in its prompt.
        {"未来の音の新しい版を出します。", "ミライノートの新しい版を出します。"},
        {"ルミナスケイカクは来月からです。", "ルミナス計画は来月からです。"},
        {"セリザワブチョウに確認します。", "芹沢部長に確認します。"},
        {"まかべさんの資料です。", "真壁さんの資料です。"},
        {"さくらだぶつりゅうの便で送ります。", "サクラダ物流の便で送ります。"},
        {"トウワセーキの案件", "東和精機の案件"},
        // Right already.
        {"東和精機の真壁さんから", "東和精機の真壁さんから"},
        // A dictionary word that sounds like a term is another word.
        {"正規の手続きで進めます。", "正規の手続きで進めます。"},
        // The sound inside a longer word, or with a mora more, is not the term.
        {"未来のノートパソコンを買う。", "未来のノートパソコンを買う。"},
        {"マカベリアンの話", "マカベリアンの話"},
        // Speech without any term.
        {"来週の定例会議で予算を決めます。", "来週の定例会議で予算を決めます。"},
        {"Kesmira release 2.5 is out.", "Kesmira release 2.5 is out."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(corrector.correct(c.heard), c.written) << c.heard;
}

TEST(GlossaryCorrector, TermsWithoutASoundAreLeftToThePrompt) {
    const auto& reader = JapaneseReader::instance();
    const GlossaryCorrector corrector({{"ACME", ""}, {"の", ""}, {"", "カベ"}}, reader);
    EXPECT_EQ(corrector.comparable_terms(), 0u);
    EXPECT_EQ(corrector.correct("ACMEの壁"), "ACMEの壁");
}
