/*
 * Turns speaker indexes into labels, and speaker names into stored JSON and back. Names are
 * cleaned on the way to storage, and reading tolerates unusable text by giving an empty map.
 */
#include <gtest/gtest.h>

#include "core/speaker_names.h"

using namespace kesmira;

TEST(SpeakerNames, LabelsAreNamesWhereGivenAndNumbersFromOneElsewhere) {
    const SpeakerNames names{{1, "佐藤"}};
    EXPECT_EQ(speaker_label(0, names), "話者 1");
    EXPECT_EQ(speaker_label(1, names), "佐藤");
    EXPECT_EQ(speaker_label(8), "話者 9");
}

TEST(SpeakerNames, StoredTextRoundTripsAndBadTextGivesNoNames) {
    const SpeakerNames names{{0, "  田中 一郎 "}, {2, "   "}, {3, "Ann\nLee"}};
    const auto text = speaker_names_to_json(names);
    // Index 0 loses its outer spaces, index 2 is blank and disappears, and the line break in index
    // 3 becomes a space.
    EXPECT_EQ(text, R"({"0":"田中 一郎","3":"Ann Lee"})");
    EXPECT_EQ(speaker_names_from_json(text), (SpeakerNames{{0, "田中 一郎"}, {3, "Ann Lee"}}));
    EXPECT_EQ(speaker_names_to_json({}), "");
    EXPECT_EQ(speaker_names_to_json({{1, " "}}), "");

    const std::vector<std::optional<std::string>> unreadable = {
        std::nullopt, "", "not json", "[\"田中\"]", "\"田中\"", "null"};
    for (const auto& bad : unreadable) EXPECT_TRUE(speaker_names_from_json(bad).empty()) << bad.value_or("(none)");
    // Entries that are not an index and a text are skipped; the rest are kept.
    EXPECT_EQ(speaker_names_from_json(R"({"0":"田中","x":"A","-1":"B","2":5,"3":"  ","4":"佐藤"})"),
              (SpeakerNames{{0, "田中"}, {4, "佐藤"}}));
}

TEST(SpeakerNames, LongNamesAreCutAtACharacterAndControlCharactersGo) {
    const std::string long_name(60, 'a');
    EXPECT_EQ(clean_speaker_name(long_name).size(), MAX_SPEAKER_NAME_CHARS);
    std::string japanese;
    for (int i = 0; i < 50; ++i) japanese += "名";
    const auto cut = clean_speaker_name(japanese);
    // The limit counts characters, not bytes, so a cut never splits one.
    EXPECT_EQ(cut.size(), MAX_SPEAKER_NAME_CHARS * 3);  // whole characters of three bytes
    // The escape character alone is removed; the printable rest of the sequence stays.
    EXPECT_EQ(clean_speaker_name("田\x1b[31m中"), "田[31m中");
}
